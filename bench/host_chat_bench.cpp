// "sendMessage" round trips: from the application's side through the real
// lumora (control socket -> host -> chat plugin -> chatbridge -> chatcore ->
// imserver -> acknowledgement -> "msgSendOk" back to the application),
// against the same sends made straight through chatbridge's exports in this
// process. Both sign in to one local IM service as different users.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chatbridge/include/chatbridge.h"
#include "testing/imserver_process.h"
#include "tests/host_harness.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lumora::testing::ImServerProcess;

constexpr char kUsers[] = R"({"appKey": "k1",
  "users": [{"token": "t-alice", "userId": "alice"}, {"token": "t-bob", "userId": "bob"},
            {"token": "t-carol", "userId": "carol"}]})";
constexpr int32_t kPrivate = 1;
constexpr int32_t kStatusConnected = 0;
constexpr auto kWait = std::chrono::seconds(20);
// Sends per side: the application-side wait scans the transcript, so a
// fixed count keeps both sides comparable and the run short.
constexpr int64_t kSends = 300;

ImServerProcess* g_server = nullptr;
hosttest::HostProcess* g_host = nullptr;

ImServerProcess& Server() {
  static ImServerProcess* server = [] {
    auto* s = g_server = new ImServerProcess();
    ImServerProcess::Options o;
    o.users_json = kUsers;
    if (!s->Start(o)) std::abort();
    return s;
  }();
  return *server;
}

// ---- Straight through the exports (this process is "alice") ----------------

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_connected = false;
int64_t g_acks = 0;

intptr_t OnConnect(int32_t status) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_connected = status == kStatusConnected;
  g_cv.notify_all();
  return 0;
}
intptr_t OnAck(const char*, int32_t) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_acks;
  g_cv.notify_all();
  return 0;
}

bool SignInHere() {
  static bool ok = [] {
    const fs::path data = fs::temp_directory_path() / "bench_chat_direct";
    fs::remove_all(data);
    fs::create_directories(data);
    setenv("APPDATA", data.c_str(), 1);
    setenv("LUMORA_NAVI_URL", Server().navi_url().c_str(), 1);
    InitWithAppkey("k1");
    SetConnectCallback(OnConnect);
    SetSendSuccessCallback(OnAck);
    SetSendFailureCallback(OnAck);
    ConnectWithToken("t-alice", "alice");
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_cv.wait_for(lock, kWait, [] { return g_connected; });
  }();
  return ok;
}

void Report(benchmark::State& state, std::vector<double>& latencies_us) {
  if (latencies_us.empty()) return;
  std::nth_element(latencies_us.begin(), latencies_us.begin() + latencies_us.size() / 2,
                   latencies_us.end());
  state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

double Median(std::vector<double>& us) {
  if (us.empty()) return 0;
  std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
  return us[us.size() / 2];
}

// Sends straight through the bridge, each call made by `call`; latencies to
// the acknowledgement, and the bridge call alone beside the host's
// call_median_us.
template <typename Call>
void PeerSends(benchmark::State& state, Call call) {
  if (!SignInHere()) {
    state.SkipWithError("could not sign in");
    return;
  }
  std::vector<char> buffer(CHATBRIDGE_RECORD_BUFFER_BYTES);
  const std::string content = R"({"content":"bench"})";
  const auto send = [&] {
    IMSendMessage(kPrivate, "bob", "QX:TxtMsg", content.c_str(), "", "", buffer.data());
  };
  std::vector<double> latencies, call_us;
  for (auto _ : state) {
    const auto start = Clock::now();
    int64_t want;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      want = g_acks + 1;
    }
    call(send);
    call_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_cv.wait_for(lock, kWait, [&] { return g_acks >= want; })) {
      state.SkipWithError("no acknowledgement");
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  Report(state, latencies);
  state.counters["call_median_us"] = Median(call_us);
}

void BM_ChatSend_Peer(benchmark::State& state) {
  PeerSends(state, [](const auto& send) { send(); });
}
BENCHMARK(BM_ChatSend_Peer)->Unit(benchmark::kMicrosecond)->Iterations(kSends)->UseRealTime();

// The same sends, each bridge call from a thread of its own as the host's
// handlers make it.
void BM_ChatSend_PeerThreadPerCall(benchmark::State& state) {
  PeerSends(state, [](const auto& send) { std::thread(send).join(); });
}
BENCHMARK(BM_ChatSend_PeerThreadPerCall)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kSends)
    ->UseRealTime();

// ---- From the application's side through lumora ("carol") ------------------

hosttest::HostProcess* Host() {
  static hosttest::HostProcess* host = []() -> hosttest::HostProcess* {
    auto* h = g_host = new hosttest::HostProcess();
    for (const char* lib : {"libchatbridge.so", "libchatcore.so"}) {
      fs::create_symlink(fs::path(LUMORA_DIST_DIR) / lib, h->folder() / lib);
    }
    h->Start({{"LUMORA_NAVI_URL", Server().navi_url()}});
    h->Send("veskcloud", "init", R"({"appKey":"k1"})");
    h->Send("veskcloud", "connect", R"({"token":"t-carol","userId":"carol"})");
    auto status = h->Command(
        R"({"cmd":"wait","type":"message","channel":"veskcloud","method":"onConnectStatus","count":2,"timeout_ms":20000})");
    if (!status["ok"].GetBool()) return nullptr;
    return h;
  }();
  return host;
}

void BM_ChatSend_Host(benchmark::State& state) {
  hosttest::HostProcess* host = Host();
  if (host == nullptr) {
    state.SkipWithError("lumora did not connect");
    return;
  }
  static int64_t acks = 0;
  const std::string send =
      R"({"cmd":"send","channel":"veskcloud","method":"sendMessage","args":{"targetId":"bob","type":"private","content":"{\"content\":\"bench\"}","objectName":"QX:TxtMsg"}})";
  std::vector<double> latencies;
  // The split of each send: the method call's round trip through the control
  // socket, the engine stand-in and the host (the bridge call included), and
  // the rest (acknowledgement, "msgSendOk" back, the transcript's wait).
  std::vector<double> call_us, rest_us;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!host->Command(send)["ok"].GetBool()) {
      state.SkipWithError("send failed");
      break;
    }
    const auto replied = Clock::now();
    ++acks;
    auto waited = host->Command(
        R"({"cmd":"wait","type":"message","channel":"veskcloud","method":"msgSendOk","count":)" +
        std::to_string(acks) + R"(,"timeout_ms":20000})");
    if (!waited["ok"].GetBool()) {
      state.SkipWithError("no msgSendOk");
      break;
    }
    const auto end = Clock::now();
    latencies.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    call_us.push_back(std::chrono::duration<double, std::micro>(replied - start).count());
    rest_us.push_back(std::chrono::duration<double, std::micro>(end - replied).count());
  }
  Report(state, latencies);
  state.counters["call_median_us"] = Median(call_us);
  state.counters["rest_median_us"] = Median(rest_us);
}
BENCHMARK(BM_ChatSend_Host)->Unit(benchmark::kMicrosecond)->Iterations(kSends)->UseRealTime();

// ---- "getConversationList" and "getHistoryMessages" ------------------------

// Each side holds the same conversation with "bob" of kListedMessages local
// messages before its list calls are measured.
constexpr int kListedMessages = 20;
constexpr int32_t kHistoryCount = 20;
// Calls per side, alternating the two methods.
constexpr int64_t kListCalls = 1000;

// List calls straight through the bridge, alternating the two methods, each
// made by `call`. The messages listed are inserted once for every variant, so
// each lists the same whichever runs first (or alone).
template <typename Call>
void PeerLists(benchmark::State& state, Call call) {
  if (!SignInHere()) {
    state.SkipWithError("could not sign in");
    return;
  }
  static bool seeded = [] {
    std::vector<char> record(CHATBRIDGE_RECORD_BUFFER_BYTES);
    for (int i = 0; i < kListedMessages; ++i) {
      InsertMessage(kPrivate, "bob", "alice", "QX:TxtMsg", R"({"content":"listed"})", 1,
                    record.data());
    }
    return true;
  }();
  (void)seeded;
  // The floor: one list buffer for the whole run.
  std::vector<char> buffer(CHATBRIDGE_LIST_BUFFER_BYTES);
  int64_t calls = 0;
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool list = calls++ % 2 == 0;
    call([&] {
      const size_t n = list ? GetConversationList(0, buffer.data())
                            : GetHistoryMessages(kPrivate, "bob", "0", kHistoryCount, "QX:TxtMsg",
                                                 1, buffer.data());
      benchmark::DoNotOptimize(n);
    });
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["median_us"] = Median(us);
}

void BM_ChatList_Peer(benchmark::State& state) {
  PeerLists(state, [](const auto& list) { list(); });
}
BENCHMARK(BM_ChatList_Peer)->Unit(benchmark::kMicrosecond)->Iterations(kListCalls)->UseRealTime();

// The same calls, each from a thread of its own as the host's handlers make
// them: what a thread per call costs the bridge, apart from the host.
void BM_ChatList_PeerThreadPerCall(benchmark::State& state) {
  PeerLists(state, [](const auto& list) { std::thread(list).join(); });
}
BENCHMARK(BM_ChatList_PeerThreadPerCall)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kListCalls)
    ->UseRealTime();

// One "VmRSS:"-style line of /proc/<pid>/status in MiB, -1 when unreadable.
double StatusMiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + field.size()) / 1024.0;
  }
  return -1;
}

void BM_ChatList_Host(benchmark::State& state) {
  hosttest::HostProcess* host = Host();
  if (host == nullptr) {
    state.SkipWithError("lumora did not connect");
    return;
  }
  static const std::string seeded = [host]() -> std::string {
    for (int i = 0; i < kListedMessages; ++i) {
      auto reply = host->Command(
          R"({"cmd":"send","channel":"veskcloud","method":"insertMessage","args":{"targetId":"bob","type":"private","senderUserId":"carol","content":"{\"content\":\"listed\"}"}})");
      if (!reply["ok"].GetBool()) return "insertMessage failed: " + hosttest::Compact(reply);
    }
    return std::string();
  }();
  if (!seeded.empty()) {
    state.SkipWithError(seeded.c_str());
    return;
  }
  const std::string list =
      R"({"cmd":"send","channel":"veskcloud","method":"getConversationList","args":null})";
  const std::string history =
      R"({"cmd":"send","channel":"veskcloud","method":"getHistoryMessages","args":{"targetId":"bob","type":"private","count":)" +
      std::to_string(kHistoryCount) + R"(,"oldestMessageId":"0","objectName":"QX:TxtMsg"}})";
  const double rss_before = StatusMiB(host->pid(), "VmRSS:");
  int64_t calls = 0;
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!host->Command(calls++ % 2 == 0 ? list : history)["ok"].GetBool()) {
      state.SkipWithError("list call failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["median_us"] = Median(us);
  // The host's memory once the calls are over: what stays, and the peak.
  state.counters["host_rss_before_mib"] = rss_before;
  state.counters["host_rss_mib"] = StatusMiB(host->pid(), "VmRSS:");
  state.counters["host_peak_rss_mib"] = StatusMiB(host->pid(), "VmHWM:");
}
BENCHMARK(BM_ChatList_Host)->Unit(benchmark::kMicrosecond)->Iterations(kListCalls)->UseRealTime();

// The floor of the path through the host: a method the plugin answers
// without calling the bridge, over the same control socket and channel.
void BM_ChatList_HostNoBridge(benchmark::State& state) {
  hosttest::HostProcess* host = Host();
  if (host == nullptr) {
    state.SkipWithError("lumora did not connect");
    return;
  }
  const std::string logout =
      R"({"cmd":"send","channel":"veskcloud","method":"logout","args":null})";
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!host->Command(logout)["ok"].GetBool()) {
      state.SkipWithError("logout failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["median_us"] = Median(us);
}
BENCHMARK(BM_ChatList_HostNoBridge)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kListCalls)
    ->UseRealTime();

}  // namespace

// The program and the service end with the run, not with the process.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (SignInHere()) Disconnect();
  delete g_host;
  if (g_server != nullptr) g_server->Stop();
  return 0;
}
