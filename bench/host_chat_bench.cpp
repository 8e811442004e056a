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
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chatbridge/include/chatbridge.h"
#include "tests/host_harness.h"
#include "tools/imserver/testing/imserver_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using imserver::testing::ImServerProcess;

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

void BM_ChatSend_Peer(benchmark::State& state) {
  if (!SignInHere()) {
    state.SkipWithError("could not sign in");
    return;
  }
  std::vector<char> buffer(CHATBRIDGE_RECORD_BUFFER_BYTES);
  const std::string content = R"({"content":"bench"})";
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = Clock::now();
    int64_t want;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      want = g_acks + 1;
    }
    IMSendMessage(kPrivate, "bob", "QX:TxtMsg", content.c_str(), "", "", buffer.data());
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_cv.wait_for(lock, kWait, [&] { return g_acks >= want; })) {
      state.SkipWithError("no acknowledgement");
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  Report(state, latencies);
}
BENCHMARK(BM_ChatSend_Peer)->Unit(benchmark::kMicrosecond)->Iterations(kSends)->UseRealTime();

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
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!host->Command(send)["ok"].GetBool()) {
      state.SkipWithError("send failed");
      break;
    }
    ++acks;
    auto waited = host->Command(
        R"({"cmd":"wait","type":"message","channel":"veskcloud","method":"msgSendOk","count":)" +
        std::to_string(acks) + R"(,"timeout_ms":20000})");
    if (!waited["ok"].GetBool()) {
      state.SkipWithError("no msgSendOk");
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  Report(state, latencies);
}
BENCHMARK(BM_ChatSend_Host)->Unit(benchmark::kMicrosecond)->Iterations(kSends)->UseRealTime();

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
