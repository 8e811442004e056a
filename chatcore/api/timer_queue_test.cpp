#include "chatcore/api/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace VeskIM {
namespace {

using namespace std::chrono_literals;

// A callback that reports it started and then waits until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool released = false;
  std::atomic<int> runs{0};

  static void Run(void* self) {
    auto* g = static_cast<Gate*>(self);
    g->runs++;
    std::unique_lock<std::mutex> lock(g->mu);
    g->started = true;
    g->cv.notify_all();
    g->cv.wait(lock, [g] { return g->released; });
  }
  bool WaitStarted() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 5s, [this] { return started; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
};

void Count(void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); }

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST(TimerQueue, RefusesBeforeEnabled) {
  TimerQueue q;
  std::atomic<int> n{0};
  EXPECT_EQ(q.AddTimer(0, Count, &n), -1);
  EXPECT_FALSE(q.thread_running());
}

TEST(TimerQueue, IdsCountFromZeroAndDueTimersRunOnce) {
  TimerQueue q;
  q.Enable();
  std::atomic<int> n{0};
  EXPECT_EQ(q.AddTimer(0, Count, &n), 0);
  EXPECT_EQ(q.AddTimer(0, Count, &n), 1);
  ASSERT_TRUE(WaitFor([&] { return n.load() == 2; }));
  // The thread ends once the list is empty, and a new timer starts it again.
  ASSERT_TRUE(WaitFor([&] { return !q.thread_running(); }));
  EXPECT_EQ(q.AddTimer(0, Count, &n), 2);
  ASSERT_TRUE(WaitFor([&] { return n.load() == 3; }));
}

TEST(TimerQueue, CancelCases) {
  TimerQueue q;
  q.Enable();
  std::atomic<int> n{0};

  // Not yet fired: removed at once, never runs.
  const int32_t later = q.AddTimer(60'000, Count, &n);
  EXPECT_TRUE(q.CancelTimer(later));
  EXPECT_FALSE(q.CancelTimer(later));  // gone

  // Running: too late.
  Gate gate;
  const int32_t running = q.AddTimer(0, Gate::Run, &gate);
  ASSERT_TRUE(gate.WaitStarted());
  EXPECT_FALSE(q.CancelTimer(running));
  gate.Release();

  // Finished: too late (or already removed).
  const int32_t done = q.AddTimer(0, Count, &n);
  ASSERT_TRUE(WaitFor([&] { return n.load() == 1; }));
  EXPECT_FALSE(q.CancelTimer(done));

  EXPECT_FALSE(q.CancelTimer(12345));
  EXPECT_TRUE(q.CancelTimer(-1));
  EXPECT_EQ(gate.runs.load(), 1);
  EXPECT_EQ(n.load(), 1);
}

TEST(TimerQueue, FiresAfterItsDelayNotBefore) {
  int64_t now = 1000;
  std::mutex mu;
  TimerQueue q([&] {
    std::lock_guard<std::mutex> lock(mu);
    return now;
  });
  q.Enable();
  std::atomic<int> n{0};
  q.AddTimer(500, Count, &n);
  std::this_thread::sleep_for(300ms);  // several ticks at the same clock
  EXPECT_EQ(n.load(), 0);
  {
    std::lock_guard<std::mutex> lock(mu);
    now = 1501;
  }
  EXPECT_TRUE(WaitFor([&] { return n.load() == 1; }));
}

TEST(TimerQueue, CallbackMayAddAndCancelTimers) {
  TimerQueue q;
  q.Enable();
  struct Ctx {
    TimerQueue* q;
    std::atomic<int> n{0};
    std::atomic<bool> cancelled{false};
  } ctx{&q};
  q.AddTimer(
      0,
      [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        const int32_t id = c->q->AddTimer(60'000, Count, &c->n);
        c->cancelled = c->q->CancelTimer(id);
        c->q->AddTimer(0, Count, &c->n);
      },
      &ctx);
  EXPECT_TRUE(WaitFor([&] { return ctx.n.load() == 1; }));
  EXPECT_TRUE(ctx.cancelled.load());
}

}  // namespace
}  // namespace VeskIM
