// Private messages A -> B through the local IM service (every message stored
// on both clients), beside the mosquitto broker carrying QoS 1 messages of the
// same size between two clients; and an offline backlog pulled and stored
// after connecting, beside the store's own batch rate for the same rows.
//
// The private-message clients are the library that ships, driven through its
// C exports, each in a helper process of its own (chat_bench_client): the C
// interface holds one client per process. B reports each delivered message
// to A through a pipe; A measures. The run is made twice: the service
// keeping messages in memory, and persisting them (--data). The backlog's
// clients are engine-level, in this process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/chat_bench_message.h"
#include "chatcore/engine/chat_engine.h"
#include "chatcore/engine/engine_constants.h"
#include "chatcore/protocol/connection_channel.h"
#include "chatcore/protocol/payload_codec.h"
#include "chatcore/protocol/protocol_log.h"
#include "chatcore/protocol/result_codes.h"
#include "chatcore/store/message_store.h"
#include "testing/child_process.h"
#include "testing/child_role.h"
#include "testing/imserver_process.h"

namespace {

using chat_bench::Content;
using chat_bench::kPayloadBytes;
using chat_bench::kWaitMs;

using namespace VeskCloud;
using Clock = std::chrono::steady_clock;

constexpr int kRateMessages = 2000;
constexpr int kLatencySamples = 200;
// Must stay a multiple of 100: the store benchmark writes whole pages of 100 rows but computes its
// rate from this number.
constexpr int kBacklog = 10000;
constexpr const char* kUsers =
    R"({"appKey": "k1", "users": [{"token": "t-alice", "userId": "alice"},)"
    R"( {"token": "t-bob", "userId": "bob"}]})";

std::string TempDir(const char* what) {
  // mkdtemp fills in the X's in place, hence the writable string. The result ends in a slash
  // because callers append names directly, as in root + "alice".
  std::string tmpl = (std::filesystem::temp_directory_path() / what).string() + "_XXXXXX";
  return std::string(mkdtemp(tmpl.data())) + "/";
}

class Listener final : public IMessageListener {
 public:
  // `count` takes every delivered message, `stored` only those with a positive id. Both are atomic
  // because the benchmark reads them while the engine may still deliver.
  std::atomic<int> count{0};
  std::atomic<int> stored{0};
  void OnMessage(const SyncedMessage& m, int, bool, bool, int) override {
    count.fetch_add(1);
    if (m.id > 0) stored.fetch_add(1);
  }
};

// Carries one connect result from the callback to the waiting thread. `code` means something only
// once `done` is true, and both are guarded by `mu`.
struct ConnectBox {
  std::mutex mu;
  std::condition_variable cv;
  int code = -1;
  bool done = false;
};

void OnConnect(int code, const char*, int, int, const char*, void* ctx) {
  // `ctx` is the ConnectBox that Client::Connect passed along, so the box must live until the
  // callback has run.
  auto* b = static_cast<ConnectBox*>(ctx);
  std::lock_guard<std::mutex> lock(b->mu);
  b->code = code;
  b->done = true;
  b->cv.notify_all();
}

// One engine-level user: connection, store and engine in one object. The engine keeps the
// addresses of `client_` and `store_`, so these are declared first and destroyed after it.
class Client {
 public:
  explicit Client(const std::string& dir) : engine_(&client_, &store_) {
    client_.Init("k1", "lumora", "dev", dir);
    // The type is registered before Start, so that it is known as stored and counted when the
    // first message arrives.
    engine_.types().RegisterFlags("QX:TxtMsg", kRegisteredStored | kRegisteredCounted);
    engine_.Start(&listener_);
  }
  ~Client() {
    // Order matters: disconnect, let the connection's workers finish, then stop the engine. Only
    // after that are the members destroyed that the callbacks use.
    client_.Disconnect(ToWire(DisconnectReason::kByUser));
    ConnectionChannel::WaitForWorkers(kWaitMs);
    engine_.Stop();
  }
  // Meant for one call per Client: `done` is not reset, so a second call would return on the first
  // result.
  bool Connect(const std::string& token, uint16_t port) {
    client_.Connect(token, {{"127.0.0.1", port}}, "", &OnConnect, &box_, false, false);
    std::unique_lock<std::mutex> lock(box_.mu);
    // The condition is tested before sleeping, so a result that came in before this line is not
    // missed.
    box_.cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return box_.done; });
    return box_.done && box_.code == rc::kOk;
  }
  bool WaitSynced() {
    const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!engine_.sync().sync_complete() && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Asked once more after the loop, so a sync that completes right at the deadline still counts
    // as success.
    return engine_.sync().sync_complete();
  }
  // Sends without waiting; `acked` counts the acknowledgements.
  void SendAsync(const std::string& to, const std::string& content, std::atomic<int>* acked) {
    SendMessageArgs a;
    a.target_id = to;
    a.type = VeskIM::kConversationPrivate;
    a.delivery_mode = 3;
    a.object_name = "QX:TxtMsg";
    a.content = content;
    // `acked` must outlive every outstanding send, since the callback writes through it. Only
    // successes count, so a caller waiting for the full number runs into its own time limit if one
    // send fails.
    engine_.SendMessage(std::move(a), [acked](int code, const std::string&, int64_t) {
      if (code == rc::kOk) acked->fetch_add(1);
    });
  }
  Listener& listener() { return listener_; }
  VeskIM::MessageStore& store() { return store_; }

 private:
  CEngineClient client_;
  VeskIM::MessageStore store_;
  CChatEngine engine_;
  Listener listener_;
  ConnectBox box_;
};

// Sorts its own copy, so the caller's samples keep their order. An even count takes the upper of
// the two middle values: 200 samples give index 100, the 101st smallest. No samples give 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- (a) A -> B through imserver -------------------------------------------

// A helper process (chat_bench_client) with its standard input and output on
// pipes and `fd3` as its descriptor 3. Ends when its input closes.
class Helper {
 public:
  ~Helper() { Stop(); }
  bool Start(const std::vector<std::string>& args, const std::string& appdata, int fd3) {
    lumora::testing::ChildOptions options;
    options.descriptor_3 = fd3;
    return child_.Start(args, {{"APPDATA", appdata}}, options);
  }
  // The next line of output starting with `prefix` (the library's console
  // lines are skipped); false at the end of output or after the wait.
  bool ReadLineStarting(const std::string& prefix, std::string* line) {
    // One deadline covers all lines read here. Each read gets only what is left: after 400 ms
    // spent on skipped lines, the next one may wait 400 ms less. The lower bound of 0 keeps the
    // limit from going negative.
    const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (!child_.ReadLine(line, static_cast<int>(std::max<long long>(left, 0)))) return false;
      if (line->compare(0, prefix.size(), prefix) == 0) return true;
    }
  }
  // The helper's output ends when it does; one that does not end within the
  // wait is killed.
  void Stop() {
    child_.CloseInput();
    child_.Wait(10000);
  }

 private:
  lumora::testing::ChildProcess child_;
};

// Bob receives in one helper, alice sends and measures in another; both go
// through the library's exports. With `persist` the service keeps every
// message in its SQLite file (--data).
void ChatPrivateThroughImserver(benchmark::State& state, bool persist) {
  const std::string root = TempDir("chat_bench");
  lumora::testing::ImServerProcess server;
  lumora::testing::ImServerProcess::Options o;
  o.users_json = kUsers;
  if (persist) o.extra_args = {"--data", root + "imserver.db"};
  if (!server.Start(o)) return state.SkipWithError("imserver did not start");
  std::filesystem::create_directories(root + "alice");
  std::filesystem::create_directories(root + "bob");
  const std::string navi = server.navi_server();
  int notify[2];
  // Close-on-exec keeps the pipe out of started programs, except for the end each helper is given
  // as descriptor 3: the writing end for bob, the reading end for alice.
  if (pipe2(notify, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
  double seconds = 0, latency_us = 0;
  for (auto _ : state) {
    // New helpers for each iteration. Alice is declared last and so stopped first, while bob is
    // still there.
    Helper bob, alice;
    std::string line;
    // Alice starts only after bob has reported "ready", so her messages go to a connected receiver
    // and not into an offline backlog.
    if (!bob.Start({CHAT_BENCH_CLIENT, "receive", CHATCORE_LIBRARY_PATH, navi, "t-bob"},
                   root + "bob", notify[1]) ||
        !bob.ReadLineStarting("ready", &line)) {
      state.SkipWithError("bob did not sign in");
      break;
    }
    // Alice prints her measurements as one line. "result 0.5 120" means 0.5 seconds for the 2000
    // messages, hence 4000 per second below, and a median latency of 120 microseconds. A time of
    // zero or less is refused because the rate divides by it.
    if (!alice.Start({CHAT_BENCH_CLIENT, "send", CHATCORE_LIBRARY_PATH, navi, "t-alice", "bob",
                      std::to_string(kRateMessages), std::to_string(kLatencySamples)},
                     root + "alice", notify[0]) ||
        !alice.ReadLineStarting("result ", &line) ||
        std::sscanf(line.c_str(), "result %lf %lf", &seconds, &latency_us) != 2 || seconds <= 0) {
      state.SkipWithError("alice did not sign in or messages were lost");
      break;
    }
    // The time alice measured is reported, so starting the helpers and signing in do not count.
    state.SetIterationTime(seconds);
  }
  // Closed here and not in the loop, because each iteration hands the same pipe to its helpers.
  close(notify[0]);
  close(notify[1]);
  server.Stop();
  std::filesystem::remove_all(root);
  state.counters["msgs_per_s"] = seconds > 0 ? kRateMessages / seconds : 0;
  state.counters["median_latency_us"] = latency_us;
}

void BM_ChatPrivate_Imserver(benchmark::State& state) { ChatPrivateThroughImserver(state, false); }
BENCHMARK(BM_ChatPrivate_Imserver)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ChatPrivate_ImserverData(benchmark::State& state) {
  ChatPrivateThroughImserver(state, true);
}
BENCHMARK(BM_ChatPrivate_ImserverData)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// ---- (a) peer: mosquitto QoS 1 -----------------------------------------------

uint16_t FreeLoopbackPort() {
  // The address leaves the port at 0, so bind picks a free one and getsockname reads it back. The
  // socket is closed so that the broker can listen on that port.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  // A running total that is not reset between the rate and latency parts; waits therefore name
  // totals, not differences.
  int count = 0;
};

// Runs on the subscriber's network thread, hence the lock. `obj` is the Received given to
// mosquitto_new.
void OnMqttMessage(mosquitto*, void* obj, const mosquitto_message*) {
  auto* r = static_cast<Received*>(obj);
  std::lock_guard<std::mutex> lock(r->mu);
  r->count++;
  r->cv.notify_all();
}

bool WaitCount(Received& r, int n) {
  std::unique_lock<std::mutex> lock(r.mu);
  return r.cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return r.count >= n; });
}

void BM_ChatPrivate_Peer(benchmark::State& state) {
  const uint16_t port = FreeLoopbackPort();
  const std::string dir = TempDir("mqtt_bench");
  const std::string conf = dir + "mosquitto.conf";
  // For mosquitto, 0 lifts both limits, so the burst of messages is neither held back by the
  // in-flight window nor dropped from a full queue.
  std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                      << "max_inflight_messages 0\nmax_queued_messages 0\n";
  lumora::testing::ChildProcess broker;
  const bool broker_started = broker.Start({MOSQUITTO_BROKER, "-c", conf});
  mosquitto_lib_init();
  Received got;
  mosquitto* sub = mosquitto_new("bench-sub", true, &got);
  mosquitto* pub = mosquitto_new("bench-pub", true, nullptr);
  mosquitto_message_callback_set(sub, OnMqttMessage);
  bool up = false;
  // The broker needs a moment before it listens, so the connection is retried up to 200 times with
  // 20 ms between tries, about 4 seconds of waiting.
  for (int i = 0; i < 200 && broker_started && !up; ++i) {
    up = mosquitto_connect(sub, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!broker_started || !up || mosquitto_connect(pub, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
    broker.Kill();
    return state.SkipWithError("mosquitto did not start");
  }
  // QoS 1 is needed here as well as in the publish calls, since the broker delivers at the lower
  // of the two.
  mosquitto_subscribe(sub, nullptr, "bench/chat", 1);
  // The loop threads carry the network traffic: the subscriber's runs OnMqttMessage, the
  // publisher's handles the acknowledgements.
  mosquitto_loop_start(sub);
  mosquitto_loop_start(pub);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the subscription settles
  const std::string payload(kPayloadBytes, 'a');
  double rate = 0, latency_us = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kRateMessages; ++i)
      mosquitto_publish(pub, nullptr, "bench/chat", static_cast<int>(payload.size()),
                        payload.data(), 1, false);
    // The clock stops when the last message has reached the subscriber, not when the last publish
    // returns. The total fits a single iteration, which is what the registration asks for.
    if (!WaitCount(got, kRateMessages)) {
      state.SkipWithError("messages lost");
      break;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    rate = kRateMessages / s;
    std::vector<double> samples;
    for (int i = 0; i < kLatencySamples; ++i) {
      const auto s0 = Clock::now();
      mosquitto_publish(pub, nullptr, "bench/chat", static_cast<int>(payload.size()),
                        payload.data(), 1, false);
      // One message is under way at a time, so each sample is a full trip to the subscriber. With
      // 2000 already counted, sample 0 waits for 2001, sample 1 for 2002.
      if (!WaitCount(got, kRateMessages + i + 1)) break;
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s0).count());
    }
    latency_us = Median(samples);
  }
  // The clients are still connected, so their loop threads would not end by themselves; `true`
  // forces them to stop before the clients are destroyed.
  mosquitto_loop_stop(pub, true);
  mosquitto_loop_stop(sub, true);
  mosquitto_destroy(pub);
  mosquitto_destroy(sub);
  mosquitto_lib_cleanup();
  broker.Kill();
  std::filesystem::remove_all(dir);
  state.counters["msgs_per_s"] = rate;
  state.counters["median_latency_us"] = latency_us;
}
BENCHMARK(BM_ChatPrivate_Peer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- (b) offline backlog ---------------------------------------------------

void BM_OfflineBacklog_Imserver(benchmark::State& state) {
  SetProtocolLogLevel(0);
  LoadPayloadSchema();
  lumora::testing::ImServerProcess server;
  lumora::testing::ImServerProcess::Options o;
  o.users_json = kUsers;
  if (!server.Start(o)) return state.SkipWithError("imserver did not start");
  const std::string root = TempDir("backlog_bench");
  // A fills bob's backlog from its own process, then ends.
  lumora::testing::ChildRole filler("backlog_filler", [&](const lumora::testing::ChildArgs&) {
    std::filesystem::create_directories(root + "alice");
    Client alice(root + "alice/");
    if (!alice.Connect("t-alice", server.vmtp_port())) lumora::testing::ExitChild(2);
    std::atomic<int> acked{0};
    const std::string content = Content();
    for (int i = 0; i < kBacklog; ++i) {
      // The loop after this send limits the messages under way: after message 600 it waits until
      // at least 100 are acknowledged, so at most 501 are open when the next one goes out.
      alice.SendAsync("bob", content, &acked);
      while (i - acked.load() > 500) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // The time limit starts after the last send, so it covers only the remaining acknowledgements.
    const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (acked.load() < kBacklog && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The exit code is the filler's only report: 0 when every message was acknowledged, 2 for a
    // failed sign-in, 3 for missing acknowledgements. The parent goes on only with 0.
    lumora::testing::ExitChild(acked.load() == kBacklog ? 0 : 3);
  });
  const lumora::testing::ChildEnd filled =
      filler.Start({}) ? filler.Wait() : lumora::testing::ChildEnd{};
  if (filled.killed || filled.exit_code != 0)
    return state.SkipWithError("the backlog was not filled");
  std::filesystem::create_directories(root + "bob");
  for (auto _ : state) {
    // Built before the clock starts, so the measured time covers connecting and pulling the
    // backlog but not setting up the engine.
    Client bob(root + "bob/");
    const auto t0 = Clock::now();
    if (!bob.Connect("t-bob", server.vmtp_port()) || !bob.WaitSynced()) {
      state.SkipWithError("bob did not sync");
      break;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    state.counters["messages"] = bob.listener().count.load();
    state.counters["stored"] = bob.listener().stored.load();
    // Uses the messages that were delivered, not kBacklog: 10000 in 0.5 seconds give 20000 per
    // second.
    state.counters["msgs_per_s"] = bob.listener().count.load() / s;
  }
  server.Stop();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_OfflineBacklog_Imserver)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The same rows saved straight into the store, a page of 100 per transaction.
void BM_OfflineBacklog_Peer(benchmark::State& state) {
  const std::string dir = TempDir("backlog_peer");
  const std::string content = Content();
  for (auto _ : state) {
    // Every iteration gets a new store in a new folder, removed at its end. Otherwise the
    // duplicate check would find the uids of the run before.
    VeskIM::MessageStore store;
    std::filesystem::create_directories(dir + "k1/bob");
    store.Open(dir, "k1", "bob");
    const auto t0 = Clock::now();
    for (int i = 0; i < kBacklog; i += 100) {
      store.BeginTransaction();
      for (int j = i; j < i + 100; ++j) {
        VeskIM::MessageStore::SaveArgs a;
        a.target_id = "alice";
        a.type = VeskIM::kConversationPrivate;
        a.object_name = "QX:TxtMsg";
        a.sender_id = "alice";
        a.content = content;
        a.send_status = VeskIM::kSentSent;
        a.send_time = 1700000000000 + j;
        // Unique for each row, so the duplicate check does its lookup but finds no match, and all
        // rows are written.
        a.uid = "uid-" + std::to_string(j);
        a.check_duplicate = true;
        store.SaveMessage(a);
      }
      // The sync time equals the send time of the page's last row: for the first page, i = 0 and j
      // = 99 both give 1700000000099. Set before the commit, it belongs to the same transaction as
      // the rows.
      store.SetSyncTime(1700000000000 + i + 99);
      store.CommitTransaction();
    }
    // Taken after the last commit, so closing the store and deleting its files are not measured.
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    state.counters["msgs_per_s"] = kBacklog / s;
    store.Close();
    std::filesystem::remove_all(dir + "k1");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OfflineBacklog_Peer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
