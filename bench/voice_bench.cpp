// Latency of engine events on their way to the Flutter application: the RTC
// stand-in inside the real lumora program sends volume indications every
// 10 ms with 8 speakers from its event thread; each goes through voicebridge,
// the voice room plugin's forwarder, the messenger and the engine stand-in to
// the application side, which this process reads through the control socket.
// One iteration is one indication: from the moment the SDK called the
// handler (the stand-in's trace, steady clock) to the moment this process had
// it from the socket (same clock). Counters give the median and 99th
// percentile in microseconds; compare them with the host's posted-task
// latency (bench_host, BM_PostedTask_*) of the same scripts/bench run. The
// _Peer is a bare control-socket round trip to the same kind of program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host_harness.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kChannel = "agora_rtc_engine";
constexpr int kSpeakers = 8;
constexpr int kIntervalMs = 10;
constexpr int kEvents = 1000;

// The `n`-th line of the trace (1-based), waiting briefly for it to appear.
bool traceLine(std::ifstream& trace, std::vector<long long>& lines, size_t n) {
  const auto deadline = Clock::now() + 2s;
  while (lines.size() < n) {
    long long v = 0;
    if (trace >> v) {
      lines.push_back(v);
      continue;
    }
    if (Clock::now() > deadline) return false;
    trace.clear();
    std::this_thread::sleep_for(100us);
  }
  return true;
}

void BM_VoiceEvent_Forwarding(benchmark::State& state) {
  hosttest::HostProcess host;
  for (const char* lib : {"libvoicebridge.so", "libagora_rtc_sdk.so"}) {
    fs::create_symlink(fs::path(LUMORA_DIST_DIR) / lib, host.folder() / lib);
  }
  const fs::path schedule = host.folder().parent_path() / "schedule.json";
  const fs::path trace_path = host.folder().parent_path() / "trace.txt";
  {
    std::ofstream out(schedule);
    out << R"({"events":[)";
    for (int i = 0; i < kSpeakers; ++i) {
      out << (i ? "," : "") << R"({"event":"join","uid":)" << 1000 + i << R"(,"volume":)"
          << 40 + 20 * i << "}";
    }
    out << "]}";
  }
  host.Start(
      {{"LUMORA_RTC_SCHEDULE", schedule.string()}, {"LUMORA_RTC_TRACE", trace_path.string()}});
  if (host.WindowId() == 0 ||
      host.Send(kChannel, "create", R"({"appId":"bench"})") != R"({"result":true})" ||
      host.Send(kChannel, "joinChannel", R"({"token":"","channelId":"bench","uid":1,"info":""})") !=
          R"({"result":true})") {
    state.SkipWithError("the program did not start the voice engine");
    return;
  }
  // Indications start once every speaker is in the room.
  (void)host.Command(R"({"cmd":"wait","type":"message","channel":"agora_rtc_engine",)"
                     R"("method":"onUserJoined","count":8,"timeout_ms":5000})");
  host.Send(kChannel, "enableAudioVolumeIndication",
            R"({"interval":)" + std::to_string(kIntervalMs) + R"(,"smooth":3})");

  std::ifstream trace;
  std::vector<long long> sent_ns;
  std::vector<double> us;
  size_t n = 0;
  for (auto _ : state) {
    ++n;
    auto reply =
        host.Command(R"({"cmd":"wait","type":"message","channel":"agora_rtc_engine","method":)"
                     R"("onAudioVolumeIndication","count":)" +
                     std::to_string(n) + R"(,"timeout_ms":5000})");
    const long long received_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    if (!reply["ok"].GetBool()) {
      state.SkipWithError("an indication did not arrive");
      break;
    }
    if (!trace.is_open()) trace.open(trace_path);
    if (!traceLine(trace, sent_ns, n)) {
      state.SkipWithError("the stand-in's trace has no line for an indication");
      break;
    }
    const double seconds = static_cast<double>(received_ns - sent_ns[n - 1]) / 1e9;
    state.SetIterationTime(seconds);
    us.push_back(seconds * 1e6);
  }
  (void)host.Send(kChannel, "leaveChannel", "null");
  host.CloseWindow();
  (void)host.WaitExit(20s);
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["speakers"] = kSpeakers;
  state.counters["interval_ms"] = kIntervalMs;
}

// The floor of the receiving side: one control-socket command's round trip
// to the same program (the application side's own answer, no host work).
void BM_VoiceEvent_Peer(benchmark::State& state) {
  hosttest::HostProcess host;
  host.Start();
  if (host.WindowId() == 0) {
    state.SkipWithError("the program did not start");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = host.Command(R"({"cmd":"status"})");
    const auto end = Clock::now();
    if (!reply["ok"].GetBool()) {
      state.SkipWithError("status failed");
      break;
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    us.push_back(seconds * 1e6);
    // Paced like the indications, so both sides sleep between requests.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(kIntervalMs));
  }
  host.CloseWindow();
  (void)host.WaitExit(20s);
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

BENCHMARK(BM_VoiceEvent_Peer)->UseManualTime()->Iterations(kEvents)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoiceEvent_Forwarding)
    ->UseManualTime()
    ->Iterations(kEvents)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
