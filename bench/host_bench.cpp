// Latency of the host's hand-overs to the main thread, on the real event
// loop sleeping in GLFW's wait and woken by its empty event:
//  - PostedTask: an engine thread posts a task due now; until it runs on the
//    main thread.
//  - MessageRoundTrip: the engine delivers a platform message (as a posted
//    task) on a channel with a synchronous handler; until the engine gets
//    the reply through the messenger's reply queue. The engine boundary is a
//    fake; everything on the host side is the real messenger and channel.
// The _CvWake variants run the same loop with a condition variable in place
// of GLFW's wait, to show what the window system's wake-up costs.
// Each is compared with a bare hand-off between two threads over a condition
// variable (the _Peer), measured the same way in the same run.
//
// Each iteration's time is one latency (manual timing); the counters give the
// median and 99th percentile of the iterations in microseconds. The engine
// side waits kSettle before it offers work, so the main thread is asleep in
// its wait, as it is between frames.
#include <GLFW/glfw3.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "flutter/internal/event_loop.h"
#include "flutter/internal/glfw_waiter.h"
#include "flutter/messenger.h"
#include "flutter/plugin/method_channel.h"
#include "flutter/plugin/standard_codec.h"
#include "flutter/testing/fake_messenger_engine.h"

namespace deskhost {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kSettle = 200us;

uint64_t engineNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

bool glfwReady() {
  static const bool ready = glfwInit() == GLFW_TRUE;
  return ready;
}

void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The "engine thread": on each Go() it waits kSettle, stamps the time and
// runs `offer`.
class EngineThread {
 public:
  explicit EngineThread(std::function<void()> offer) : offer_(std::move(offer)) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait(lock, [this] { return go_ || stop_; });
        if (stop_) return;
        go_ = false;
        lock.unlock();
        std::this_thread::sleep_for(kSettle);
        start = Clock::now();
        offer_();
        lock.lock();
      }
    });
  }
  ~EngineThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Go() {
    {
      std::lock_guard lock(mu_);
      go_ = true;
    }
    cv_.notify_all();
  }
  std::atomic<Clock::time_point> start{};

 private:
  std::function<void()> offer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool go_ = false, stop_ = false;
  std::thread thread_;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// ---- the peer: one hand-off over a condition variable -------------------

void HandOffPeer(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  EngineThread engine([&] {
    {
      std::lock_guard lock(mu);
      ready = true;
    }
    cv.notify_one();
  });
  std::vector<double> us;
  for (auto _ : state) {
    engine.Go();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
    const auto end = Clock::now();
    ready = false;
    const double t = micros(end - engine.start.load());
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  report(state, us);
}

// ---- how the main thread sleeps ------------------------------------------

// The host's own: GLFW's wait, woken by its empty event (through the X
// server).
struct GlfwSleep {
  static bool Ready() { return glfwReady(); }
  void Wake() { internal::GlfwPostEmptyEvent(); }
  void Wait(double seconds) { internal::GlfwWaitEventsTimeout(seconds); }
};

// A condition variable in place of the window system, to tell the cost of
// the loop machinery from the cost of the window system's wake-up.
struct CvSleep {
  static bool Ready() { return true; }
  void Wake() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_one();
  }
  void Wait(double seconds) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return woken; });
    woken = false;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
};

// ---- posted engine task ---------------------------------------------------

template <class Sleep>
void PostedTask(benchmark::State& state) {
  if (!Sleep::Ready()) return state.SkipWithError("needs a display for GLFW (set DISPLAY)");
  Sleep sleep;
  std::atomic<bool> ran{false};
  Clock::time_point end;
  internal::EventLoop loop([&sleep] { sleep.Wake(); },
                           [&](const internal::EngineTask&) {
                             end = Clock::now();
                             ran = true;
                             // WaitForEvents sleeps after running the due tasks; end that sleep
                             // at once so the next iteration starts without the loop's time-out
                             // (outside the measured span).
                             sleep.Wake();
                             return 0;
                           },
                           engineNow);
  EngineThread engine([&] { loop.PostTask(internal::EngineTask{nullptr, 1}, engineNow()); });
  std::vector<double> us;
  for (auto _ : state) {
    ran = false;
    engine.Go();
    while (!ran) loop.WaitForEvents([&sleep](double s) { sleep.Wait(s); });
    const double t = micros(end - engine.start.load());
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  report(state, us);
}

void BM_PostedTask_Loop(benchmark::State& state) { PostedTask<GlfwSleep>(state); }
void BM_PostedTask_LoopCvWake(benchmark::State& state) { PostedTask<CvSleep>(state); }
void BM_PostedTask_Peer(benchmark::State& state) { HandOffPeer(state); }

// ---- platform message round trip -----------------------------------------

// The engine's side of the messenger: a reply is "received" when the host
// hands it over on the main thread.
template <class Sleep>
void MessageRoundTrip(benchmark::State& state) {
  if (!Sleep::Ready()) return state.SkipWithError("needs a display for GLFW (set DISPLAY)");
  Sleep sleep;
  testing::FakeMessengerEngine fake;
  std::atomic<bool> replied{false};
  Clock::time_point end;
  fake.onReply = [&](uint64_t, const std::vector<uint8_t>&) {
    end = Clock::now();
    replied = true;
  };
  Messenger msgr(fake, [&sleep] { sleep.Wake(); });
  plugin::MethodChannel channel(msgr, "bench/echo", plugin::StandardMethodCodec::Shared());
  channel.SetMethodCallHandlerSync(
      "echo", [](const plugin::CodecValue& args) -> Result<plugin::CodecValue> { return args; });
  auto call = plugin::StandardMethodCodec::Shared()->EncodeMethodCall(
      plugin::MethodCall("echo", plugin::CodecValue("ping")));
  if (!call.ok()) return state.SkipWithError("encoding failed");
  const embedder::PlatformMessage message{"bench/echo", *call, 1};

  // The engine delivers platform messages on the platform thread through a
  // posted task, as the real engine does.
  internal::EventLoop loop([&sleep] { sleep.Wake(); },
                           [&](const internal::EngineTask&) {
                             msgr.HandlePlatformMessage(message);
                             return 0;
                           },
                           engineNow);
  EngineThread engine([&] { loop.PostTask(internal::EngineTask{nullptr, 1}, engineNow()); });
  std::vector<double> us;
  for (auto _ : state) {
    replied = false;
    engine.Go();
    while (!replied) {
      loop.WaitForEvents([&sleep](double s) { sleep.Wait(s); });
      msgr.engine_tasker().ExecuteTasks();
    }
    const double t = micros(end - engine.start.load());
    us.push_back(t);
    state.SetIterationTime(t / 1e6);
  }
  msgr.Close();
  report(state, us);
}

void BM_MessageRoundTrip_Messenger(benchmark::State& state) { MessageRoundTrip<GlfwSleep>(state); }
void BM_MessageRoundTrip_MessengerCvWake(benchmark::State& state) {
  MessageRoundTrip<CvSleep>(state);
}
void BM_MessageRoundTrip_Peer(benchmark::State& state) { HandOffPeer(state); }

BENCHMARK(BM_PostedTask_Loop)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PostedTask_LoopCvWake)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PostedTask_Peer)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageRoundTrip_Messenger)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageRoundTrip_MessengerCvWake)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageRoundTrip_Peer)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace deskhost

BENCHMARK_MAIN();
