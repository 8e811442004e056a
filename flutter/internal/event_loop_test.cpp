/*
 * Checks the order in which EventLoop runs tasks, the wait it asks for, its wake-ups, refused
 * tasks and concurrent posting. The fixture fakes both the host clock and the engine clock and
 * moves them together, so a delay computed from engine time falls due at the matching host time.
 * The waiters passed in return at once, so no test really sleeps in them. The threaded test at the
 * end runs on the real steady clock instead.
 */
#include "flutter/internal/event_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <sstream>
#include <thread>
#include <vector>

#include "flutter/internal/testing/fake_clock.h"

namespace deskhost::internal {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// 1000 s in nanoseconds, so a target a few milliseconds in the past is still a positive number.
constexpr uint64_t kEngineEpoch = 1'000'000'000'000ull;

// An EventLoop on fake clocks that records what it ran and how long it waited.
class EventLoopTest : public ::testing::Test {
 protected:
  EventLoopTest()
      : clock_(std::make_shared<testing::FakeClock>()),
        loop_([this] { wakes_.fetch_add(1); },
              [this](const EngineTask& t) {
                // Recorded before the result is chosen, so a refused task shows up in ran_ too.
                ran_.push_back(t.task);
                return refuse_ == t.task ? 3 : 0;
              },
              [this] { return engine_now_.load(); }, clock_) {}

  // Posts task `id` due `in` from the engine's now.
  void PostIn(uint64_t id, std::chrono::nanoseconds in) {
    // The runner's address serves only as an identity for the task; it is not dereferenced.
    loop_.PostTask(EngineTask{&runner_, id}, engine_now_.load() + in.count());
  }

  double Wait() {
    // Stays -1 if the loop never calls the waiter.
    double waited = -1;
    loop_.WaitForEvents([&](double s) { waited = s; });
    return waited;
  }

  void Advance(std::chrono::nanoseconds d) {
    clock_->Advance(d);
    // PostTask subtracts engine time and adds host time, so moving only one clock would shift the
    // delay of tasks posted later.
    engine_now_ += d.count();
  }

  int runner_ = 0;
  std::shared_ptr<testing::FakeClock> clock_;
  std::atomic<uint64_t> engine_now_{kEngineEpoch};
  std::atomic<int> wakes_{0};
  std::vector<uint64_t> ran_;
  // No test posts this id, so every task is accepted until a test sets another value.
  uint64_t refuse_ = ~0ull;
  // Declared last because its constructor takes clock_ and its callbacks use the members above,
  // which must exist first.
  EventLoop loop_;
};

TEST_F(EventLoopTest, RunsTasksInFireTimeOrder) {
  PostIn(5, 5ms);
  PostIn(1, 1ms);
  PostIn(3, 3ms);
  // Nothing is due yet and the nearest task is 1 ms away, less than the 25 ms refresh rate, so the
  // wait is 0.001 s.
  EXPECT_DOUBLE_EQ(Wait(), 0.001);
  EXPECT_TRUE(ran_.empty());
  Advance(5ms);
  Wait();
  EXPECT_THAT(ran_, ElementsAre(1, 3, 5));
}

TEST_F(EventLoopTest, EqualFireTimesRunInPostingOrder) {
  // Neither clock moves between the posts, so all 20 tasks get the same fire time and only the
  // queue's tie-break decides their order.
  for (uint64_t id = 1; id <= 20; ++id) PostIn(id, 2ms);
  Advance(2ms);
  Wait();
  std::vector<uint64_t> want;
  for (uint64_t id = 1; id <= 20; ++id) want.push_back(id);
  EXPECT_EQ(ran_, want);
}

TEST_F(EventLoopTest, WaitIsBoundedByNextTaskAndRefreshRate) {
  struct Case {
    const char* name;
    std::vector<std::chrono::nanoseconds> due;
    double want;
  };
  const Case cases[] = {
      {"empty queue", {}, 0.025},
      {"task in 10 ms", {10ms}, 0.010},
      {"task in 1 s", {1s}, 0.025},
      {"earliest of several", {1s, 7ms, 20ms}, 0.007},
      {"exactly the refresh rate", {25ms}, 0.025},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh loop for each case, so tasks left queued by one case cannot shorten the wait of the
    // next.
    EventLoop loop([] {}, [](const EngineTask&) { return 0; },
                   [this] { return engine_now_.load(); }, clock_);
    for (auto d : c.due) loop.PostTask(EngineTask{&runner_, 1}, engine_now_.load() + d.count());
    double waited = -1;
    loop.WaitForEvents([&](double s) { waited = s; });
    EXPECT_NEAR(waited, c.want, 1e-9);
  }
}

TEST_F(EventLoopTest, PastTaskRunsBeforeTheWait) {
  // The unsigned difference wraps and reads as -3,000,000 ns, which puts the fire time 3 ms before
  // now.
  loop_.PostTask(EngineTask{&runner_, 7}, engine_now_.load() - 3'000'000);
  bool ran_before_wait = false;
  double waited = -1;
  loop_.WaitForEvents([&](double s) {
    ran_before_wait = (ran_.size() == 1 && ran_[0] == 7);
    waited = s;
  });
  EXPECT_TRUE(ran_before_wait);
  EXPECT_DOUBLE_EQ(waited, 0.025);  // queue empty again after the run
}

TEST_F(EventLoopTest, PostingWakesTheMainThread) {
  PostIn(1, 1s);
  PostIn(2, 0ms);
  // Even the task a second away causes a wake, since a sleeping main thread has to work out its
  // wait again.
  EXPECT_EQ(wakes_.load(), 2);
}

TEST_F(EventLoopTest, RefusedTaskIsReportedAndTheRestStillRun) {
  refuse_ = 2;
  PostIn(1, 0ms);
  PostIn(2, 0ms);
  PostIn(3, 0ms);
  ::testing::internal::CaptureStdout();
  Wait();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(ran_, ElementsAre(1, 2, 3));
  // The task in its default text form: {runner number}, runner in hex.
  std::ostringstream want;
  want << "deskhost: couldn't process task {0x" << std::hex << reinterpret_cast<uintptr_t>(&runner_)
       << std::dec << " 2}\n";
  EXPECT_EQ(out, want.str());
  Wait();
  // Tasks leave the queue before they run, so the second round finds it empty whatever result they
  // returned.
  EXPECT_EQ(ran_.size(), 3u) << "a refused task is not retried";
}

TEST_F(EventLoopTest, TaskPostedWhileRunningWaitsForTheNextRound) {
  // A task that posts another task that is already due: it must not run in
  // the same round (the round's due list was taken before running), and the
  // post wakes the loop so the next round is immediate.
  EventLoop* loop = &loop_;
  EventLoop nested([this] { wakes_.fetch_add(1); },
                   [&](const EngineTask& t) {
                     ran_.push_back(t.task);
                     if (t.task == 1) loop->PostTask(EngineTask{&runner_, 2}, engine_now_.load());
                     return 0;
                   },
                   [this] { return engine_now_.load(); }, clock_);
  // The callback captured the pointer by reference, so from here on task 1 posts into the loop
  // that is running it.
  loop = &nested;
  nested.PostTask(EngineTask{&runner_, 1}, engine_now_.load());
  nested.WaitForEvents([](double) {});
  EXPECT_THAT(ran_, ElementsAre(1));
  // One wake from the test's own post and one from the post made inside task 1.
  EXPECT_EQ(wakes_.load(), 2);
  nested.WaitForEvents([](double) {});
  EXPECT_THAT(ran_, ElementsAre(1, 2));
}

// Engine threads post while the main thread drains: every task runs exactly
// once, on the draining thread. Run under tsan.
TEST(EventLoopThreads, ConcurrentPostsAllRunOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::atomic<bool> stop{false};
  // Plain ints are enough because only the draining thread touches them. Ids are i * 500 + j, so
  // the last is 3 * 500 + 499 = 1999, the final slot.
  std::vector<int> count(kThreads * kPerThread, 0);
  const auto main_id = std::this_thread::get_id();
  std::atomic<bool> wrong_thread{false};
  EventLoop loop([] {},
                 [&](const EngineTask& t) {
                   if (std::this_thread::get_id() != main_id) wrong_thread = true;
                   ++count[t.task];
                   return 0;
                 },
                 [] { return uint64_t{0}; });
  std::vector<std::thread> posters;
  for (int i = 0; i < kThreads; ++i) {
    posters.emplace_back([&, i] {
      for (int j = 0; j < kPerThread; ++j) {
        loop.PostTask(EngineTask{nullptr, static_cast<uint64_t>(i * kPerThread + j)}, 0);
      }
    });
  }
  // Joining on a separate thread leaves this one free to drain while the posters are still
  // running.
  std::thread joiner([&] {
    for (auto& t : posters) t.join();
    stop = true;
  });
  while (!stop.load()) loop.WaitForEvents([](double) {});
  // A task may arrive after the last round took its due list but before stop is seen. All posts
  // are finished by now, so one more round collects what is left.
  loop.WaitForEvents([](double) {});
  joiner.join();
  EXPECT_FALSE(wrong_thread.load());
  for (size_t i = 0; i < count.size(); ++i) ASSERT_EQ(count[i], 1) << "task " << i;
}

}  // namespace
}  // namespace deskhost::internal
