// 10,000 private messages A -> B through imserver on loopback, sent through
// the C exports of libchatcore.so (loaded with dlopen, as the chat bridge
// does), against the same traffic through the engine-level API of the same
// build (a local save and a message command per message). Every outcome
// callback is counted; an iteration ends when all have arrived. B is a live
// peer process signed in through the exports.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chatcore/api/testing/chatcore_loader.h"
#include "chatcore/engine/engine_context.h"
#include "chatcore/engine/message_commands.h"
#include "chatcore/engine/message_sync.h"
#include "chatcore/engine/request_sender.h"
#include "chatcore/engine/type_registry.h"
#include "chatcore/protocol/connection_channel.h"
#include "chatcore/protocol/engine_client.h"
#include "chatcore/protocol/payload_codec.h"
#include "chatcore/protocol/protocol_log.h"
#include "chatcore/protocol/result_codes.h"
#include "chatcore/store/message_store.h"
#include "testing/child_process.h"
#include "testing/imserver_process.h"

namespace {

constexpr int kMessages = 10000;
// Smaller runs for a quick look: API_BENCH_MESSAGES.
int Messages() {
  // Read again on each call, loop conditions included. Unset gives kMessages; "500" makes each
  // iteration send and wait for 500.
  const char* e = getenv("API_BENCH_MESSAGES");
  return e != nullptr ? atoi(e) : kMessages;
}
constexpr const char* kText = "QX:TxtMsg";
constexpr const char* kContent = "{\"content\":\"a message of an ordinary length, sixty bytes\"}";
constexpr const char* kUsers =
    R"({"appKey": "k1", "users": [{"token": "t-alice", "userId": "alice"},)"
    R"( {"token": "t-bob", "userId": "bob"}, {"token": "t-carol", "userId": "carol"}]})";

// Counts outcomes of both kinds, so a wait on it ends even when sends fail; g_failed tells how
// many of them did. Atomic because callbacks add to it while the benchmark polls.
std::atomic<int> g_done{0};
std::atomic<int> g_failed{0};
// -1 until a connect callback reports; both benchmarks take 0 as signed in.
std::atomic<int> g_status{-1};

// Polls every millisecond and tests `done` before the deadline, so a condition that already holds
// returns true without a sleep. When it ends a timed run, the polling step can add about a
// millisecond to the result.
bool WaitFor(const std::function<bool()>& done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The service, the peer B and a data folder, shared by both benchmarks.
struct World {
  // Stays empty if mkdtemp fails, and the destructor then has no folder to remove.
  std::string dir;
  lumora::testing::ImServerProcess server;
  // Ends when its input closes.
  lumora::testing::ChildProcess peer;
  // Set only once the peer has printed "ready"; an early return in the constructor leaves it
  // false, and both benchmarks then skip with an error.
  bool ok = false;

  // The order matters: the service starts first because the peer needs its address as an argument,
  // and the peer must be signed in before messages are sent to bob.
  World() {
    // mkdtemp replaces the X's in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "api_bench_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    lumora::testing::ImServerProcess::Options o;
    o.users_json = kUsers;
    if (!server.Start(o)) return;
    std::filesystem::create_directories(dir + "/bob");
    const std::string navi = server.navi_server();
    if (!peer.Start({CHATCORE_PEER_PATH, CHATCORE_LIBRARY_PATH, navi, "t-bob", "bench-room"},
                    {{"APPDATA", dir + "/bob"}}))
      return;
    std::string line;
    // Other output lines are skipped. The limit of 60000 ms applies to each line, not to the whole
    // wait.
    while (peer.ReadLine(&line, 60000) && line != "ready") {
    }
    ok = line == "ready";
    std::filesystem::create_directories(dir + "/alice");
    // Set after the peer has started with its own APPDATA, and before the benchmark loads the
    // library into this process, so alice and bob get separate folders.
    setenv("APPDATA", (dir + "/alice").c_str(), 1);
  }
  // Closing the input makes the peer end while the service still runs; the folder goes last, after
  // both processes that use it.
  ~World() {
    peer.CloseInput();
    peer.Wait(10000);
    server.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on first use and shared from then on. A plain pointer, so that main decides when the child
// processes stop.
World* g_world = nullptr;
World& TheWorld() {
  if (g_world == nullptr) g_world = new World();
  return *g_world;
}

// ---- Through the exports -----------------------------------------------------

void OnSent(const char*, int32_t) { g_done++; }
std::atomic<int> g_last_failure{0};
// g_done must be raised last: the waiting benchmark goes on as soon as it reaches the total, and
// the code and failure count have to be in place by then.
void OnFailed(const char*, int32_t code) {
  g_last_failure = code;
  g_failed++;
  g_done++;
}
void OnStatus(int32_t s) { g_status = s; }

void BM_SendTenThousand_Exports(benchmark::State& state) {
  World& w = TheWorld();
  // Static, so the library is loaded once even if the benchmark function is entered again.
  static VeskIM::testing::ChatcoreLib lib;
  if (!w.ok || (lib.handle == nullptr && !lib.Load(CHATCORE_LIBRARY_PATH))) {
    state.SkipWithError("no service, peer or library");
    return;
  }
  lib.initWithAppkey("k1");
  lib.setServerInfo(w.server.navi_server().c_str(), "");
  lib.setConnectCallback(OnStatus);
  lib.connectWithToken("t-alice", "");
  if (!WaitFor([] { return g_status.load() == 0; }, 20)) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string out(10240, '\0');
  for (auto _ : state) {
    g_done = 0;
    g_failed = 0;
    for (int i = 0; i < Messages(); ++i)
      lib.sendMessage(1, "bob", kText, kContent, "", "", nullptr, OnSent, OnFailed, out.data());
    // Part of the timed loop, so the measured time runs to the last outcome and not just to the
    // last sendMessage call.
    if (!WaitFor([] { return g_done.load() == Messages(); }, 300)) {
      state.SkipWithError("outcomes missing");
      break;
    }
  }
  state.counters["failed"] = g_failed.load();
  state.counters["last_failure_code"] = g_last_failure.load();
  state.SetItemsProcessed(state.iterations() * Messages());
  lib.disconnect();
}
// One iteration is the whole batch. Real time is used because much of the work happens in other
// threads and processes, which this thread's CPU time would leave out.
BENCHMARK(BM_SendTenThousand_Exports)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- Through the engine-level API ----------------------------------------------

class StoreHook final : public VeskCloud::IUserStore {
 public:
  explicit StoreHook(VeskIM::MessageStore* store, std::string app_key)
      : store_(store), app_key_(std::move(app_key)) {}
  bool Open(const std::string& user_id, const std::string&) override {
    return store_->Open(root, app_key_, user_id);
  }
  void Close() override { store_->Close(); }
  // Must be set before the client connects, since Open uses it as the base folder.
  std::string root;

 private:
  VeskIM::MessageStore* store_;
  std::string app_key_;
};

void OnEngineConnect(int code, const char*, int, int, const char*, void*) { g_status = code; }

void BM_SendTenThousand_Peer(benchmark::State& state) {
  World& w = TheWorld();
  // The same protocol log level the exports set at start-up.
  VeskCloud::SetProtocolLogLevel(1);
  if (!w.ok || !VeskCloud::LoadPayloadSchema()) {
    state.SkipWithError("no service or schema");
    return;
  }
  const std::string root = w.dir + "/carol/";
  std::filesystem::create_directories(root);
  // These objects are static so that they outlive the function and any callback that still refers
  // to them. `ctx` comes before `sync`, which keeps its address.
  static VeskIM::MessageStore store;
  static VeskCloud::CEngineClient client;
  static VeskCloud::ChannelSender sender;
  static VeskCloud::TypeRegistry types;
  static VeskCloud::EngineContext ctx;
  static VeskCloud::CMessageSync sync(&ctx);
  static StoreHook hook(&store, "k1");
  hook.root = root;
  ctx.sender = &sender;
  ctx.store = &store;
  ctx.client = &client;
  ctx.types = &types;
  ctx.sync = &sync;
  ctx.now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  client.Init("k1", "bench", "bench-device", root);
  VeskCloud::EngineHooks hooks;
  // The store is opened through this hook alone, so the hooks must be in place before Connect and
  // SaveMessage must wait for the sign-in.
  hooks.store = &hook;
  hooks.session = &sync;
  hooks.messages = &sync;
  client.SetHooks(hooks);
  // A previous benchmark may have left 0 here, and the wait below would then end before this
  // client has connected.
  g_status = -1;
  client.Connect("t-carol", {{"127.0.0.1", w.server.vmtp_port()}}, "", OnEngineConnect, nullptr,
                 false, false);
  if (!WaitFor([] { return g_status.load() == 0; }, 20)) {
    state.SkipWithError("engine connect failed");
    return;
  }
  for (auto _ : state) {
    g_done = 0;
    g_failed = 0;
    for (int i = 0; i < Messages(); ++i) {
      VeskIM::MessageStore::SaveArgs a;
      a.target_id = "bob";
      a.type = 1;
      a.object_name = kText;
      a.sender_id = "carol";
      a.content = kContent;
      a.direction = VeskIM::MessageStore::kSent;
      a.send_status = 10;
      a.read_flag = 1;
      a.send_time = ctx.Now();
      // Saved before the command is built, because the command carries the row's id as `local_id`.
      const int64_t id = store.SaveMessage(a);
      VeskCloud::SendMessageArgs args;
      args.target_id = "bob";
      args.type = 1;
      args.delivery_mode = 3;
      args.object_name = kText;
      args.content = kContent;
      args.local_id = id;
      VeskCloud::LaunchCommand(&ctx,
                               std::make_unique<VeskCloud::CMessageCommand>(
                                   std::move(args), [](int code, const std::string&, int64_t) {
                                     // Failure first, then done, for the same reason as in
                                     // OnFailed.
                                     if (!VeskCloud::rc::IsSuccess(code)) g_failed++;
                                     g_done++;
                                   }));
    }
    if (!WaitFor([] { return g_done.load() == Messages(); }, 300)) {
      state.SkipWithError("outcomes missing");
      break;
    }
  }
  state.counters["failed"] = g_failed.load();
  state.SetItemsProcessed(state.iterations() * Messages());
  client.Disconnect(VeskCloud::ToWire(VeskCloud::DisconnectReason::kByUser));
}
// The same settings as the exports' benchmark, so the two times can be set side by side.
BENCHMARK(BM_SendTenThousand_Peer)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The service and the peer are child processes: stop them before leaving.
  delete g_world;
  return 0;
}
