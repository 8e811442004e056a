/*
 * Exercises the hand-over with real threads, the test's own thread acting as the drainer. Where
 * another thread blocks in Do, the test keeps calling ExecuteTasks until an atomic says that
 * thread has got through, since a single call may come before the offer and find nothing. Other
 * tests cover inline running on the bound thread, closing, throwing functions and Post.
 */
#include "flutter/internal/tasker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace deskhost::internal {
namespace {

using namespace std::chrono_literals;

TEST(Tasker, ExecuteTasksWithNothingOfferedReturnsAtOnce) {
  Tasker tasker;
  tasker.ExecuteTasks();  // a waiting implementation would hang here
  tasker.ExecuteTasks();
  SUCCEED();
}

TEST(Tasker, DoReturnsAfterTheFunctionRanOnTheDrainingThread) {
  std::atomic<int> wakes{0};
  Tasker tasker([&] { wakes.fetch_add(1); });
  const auto main_id = std::this_thread::get_id();
  std::thread::id ran_on;
  bool ran = false;

  std::atomic<bool> returned{false};
  bool ran_when_returned = false;
  // The plain bools need no lock: ran is written before Do returns, and the test reads
  // ran_when_returned only after join.
  std::thread other([&] {
    const bool ok = tasker.Do([&] {
      std::this_thread::sleep_for(20ms);  // Do must still be blocked meanwhile
      ran_on = std::this_thread::get_id();
      ran = true;
    });
    ran_when_returned = ran && ok;
    returned = true;
  });
  while (!returned.load()) {
    tasker.ExecuteTasks();
    std::this_thread::yield();
  }
  other.join();
  EXPECT_TRUE(ran_when_returned);
  EXPECT_EQ(ran_on, main_id);
  EXPECT_GE(wakes.load(), 1) << "an offer must wake the main loop";
}

// Six threads hand over 50 increments each, so total must reach 300. It is a plain int because
// every increment runs in ExecuteTasks on one thread; a lost or repeated offer would change the
// sum.
TEST(Tasker, ManyThreadsHandOverConcurrently) {
  Tasker tasker;
  constexpr int kThreads = 6;
  constexpr int kEach = 50;
  int total = 0;  // touched only on the draining thread
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) EXPECT_TRUE(tasker.Do([&] { ++total; }));
      finished.fetch_add(1);
    });
  }
  while (finished.load() < kThreads) tasker.ExecuteTasks();
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, kThreads * kEach);
}

TEST(Tasker, DoOnTheDrainingThreadRunsInline) {
  // Bound when built, or bound later by the thread itself: either way a Do
  // there runs at once, before any draining.
  struct Case {
    const char* name;
    bool atConstruction;
  } cases[] = {{"given at construction", true}, {"bound to the current thread", false}};
  for (const auto& c : cases) {
    // A default thread id matches no running thread, so without the bind on the next line Do would
    // queue its function and wait for a drain that never comes.
    Tasker tasker({}, c.atConstruction ? std::this_thread::get_id() : std::thread::id());
    if (!c.atConstruction) tasker.BindToCurrentThread();
    bool ran = false;
    EXPECT_TRUE(tasker.Do([&] { ran = true; })) << c.name;
    EXPECT_TRUE(ran) << c.name;
  }
}

TEST(Tasker, CloseReleasesWaitersWithoutRunning) {
  std::promise<void> offered;
  // Do calls the wake function after queueing, so the promise tells the test that the offer is in
  // the queue. A promise can be set only once; the later Do is refused before it reaches the wake.
  Tasker tasker([&] { offered.set_value(); });
  bool ran = false;
  auto result = std::async(std::launch::async, [&] { return tasker.Do([&] { ran = true; }); });
  offered.get_future().wait();
  tasker.Close();
  EXPECT_FALSE(result.get());
  // Draining after Close shows that the dropped function has left the queue and is not merely
  // delayed.
  tasker.ExecuteTasks();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(tasker.Do([&] { ran = true; })) << "closed tasker refuses new work";
  EXPECT_FALSE(ran);
}

TEST(Tasker, ThrowingFunctionStillReleasesTheCaller) {
  Tasker tasker;
  std::atomic<bool> returned{false};
  std::thread other([&] {
    tasker.Do([] { throw std::runtime_error("boom"); });
    returned = true;
  });
  bool caught = false;
  // The exception comes out of ExecuteTasks on this thread, not out of Do. The loop ends only once
  // Do has returned, so a caller left blocked would hang the test.
  while (!returned.load()) {
    try {
      tasker.ExecuteTasks();
    } catch (const std::runtime_error&) {
      caught = true;
    }
  }
  other.join();
  EXPECT_TRUE(caught);
}

TEST(Tasker, PostRunsAtTheNextDrainingNeverInline) {
  std::atomic<int> wakes{0};
  Tasker tasker([&] { wakes.fetch_add(1); });
  tasker.BindToCurrentThread();
  std::vector<int> order;
  ASSERT_TRUE(tasker.Post([&] { order.push_back(1); }));
  // Joining this thread before draining fixes the order of the two posts, so the result must be 1,
  // 2.
  std::thread other([&] { ASSERT_TRUE(tasker.Post([&] { order.push_back(2); })); });
  other.join();
  EXPECT_TRUE(order.empty());  // not run inline, even on the draining thread
  // Each Post wakes once, including the one made on the draining thread itself.
  EXPECT_EQ(wakes.load(), 2);
  tasker.ExecuteTasks();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  tasker.ExecuteTasks();
  EXPECT_EQ(order.size(), 2u);  // each runs once
}

// Covers both sides of Close: a function queued before it is dropped, and one posted after it is
// refused with false.
TEST(Tasker, PostAfterOrBeforeCloseNeverRuns) {
  Tasker tasker;
  bool ran = false;
  ASSERT_TRUE(tasker.Post([&] { ran = true; }));
  tasker.Close();  // dropped while queued
  EXPECT_FALSE(tasker.Post([&] { ran = true; }));
  tasker.ExecuteTasks();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace deskhost::internal
