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

// Cancels made while timers are due, with the clock held still until every
// timer is in place, so each cancel meets the state it is meant to.
TEST(TimerQueue, CancelsAgainstDueTimers) {
  std::atomic<int64_t> now{1000};
  TimerQueue q([&] { return now.load(); });
  q.Enable();
  struct Ctx {
    TimerQueue* q;
    int32_t target = -1;
    std::atomic<int> cancelled{-1};  // 1 true, 0 false, -1 not asked
    std::atomic<int> runs{0};
  };
  auto cancel_target = [](void* p) {
    auto* c = static_cast<Ctx*>(p);
    c->runs++;
    c->cancelled = c->q->CancelTimer(c->target) ? 1 : 0;
  };
  // A callback that cancels itself is running: too late.
  Ctx self{&q};
  self.target = q.AddTimer(100, cancel_target, &self);
  // A callback that cancels a later timer of the same tick, not yet fired:
  // removed, never runs.
  Ctx earlier{&q};
  std::atomic<int> later_runs{0};
  q.AddTimer(100, cancel_target, &earlier);
  earlier.target = q.AddTimer(100, Count, &later_runs);
  // Cancelled from outside before its due time passes: never runs, and a
  // second cancel finds nothing.
  std::atomic<int> outside_runs{0};
  const int32_t outside = q.AddTimer(100, Count, &outside_runs);
  EXPECT_TRUE(q.CancelTimer(outside));
  EXPECT_FALSE(q.CancelTimer(outside));
  // Proof that the tick came: a timer left alone runs.
  std::atomic<int> witness{0};
  q.AddTimer(100, Count, &witness);

  now = 2000;
  ASSERT_TRUE(WaitFor([&] { return witness.load() == 1 && !q.thread_running(); }));
  EXPECT_EQ(self.runs.load(), 1);
  EXPECT_EQ(self.cancelled.load(), 0);
  EXPECT_EQ(earlier.runs.load(), 1);
  EXPECT_EQ(earlier.cancelled.load(), 1);
  EXPECT_EQ(later_runs.load(), 0);
  EXPECT_EQ(outside_runs.load(), 0);
  EXPECT_FALSE(q.CancelTimer(earlier.target));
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
