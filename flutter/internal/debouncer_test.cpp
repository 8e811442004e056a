#include "flutter/internal/debouncer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/intervals.h"
#include "flutter/internal/testing/fake_clock.h"

namespace deskhost::internal {
namespace {

using namespace std::chrono_literals;

// A debouncer on a fake clock; every step waits until the timer thread has
// seen the new time, so nothing depends on real scheduling.
class DebouncerTest : public ::testing::Test {
 protected:
  void Add(int id) {
    debouncer_.Add([this, id] {
      std::lock_guard<std::mutex> g(mu_);
      runs_.push_back({id, clock_->Now()});
    });
    ASSERT_TRUE(clock_->AwaitParked());
  }
  void Advance(std::chrono::nanoseconds d) {
    clock_->Advance(d);
    ASSERT_TRUE(clock_->AwaitParked());
  }
  struct Run {
    int id;
    TimePoint at;
  };
  std::vector<Run> Runs() {
    std::lock_guard<std::mutex> g(mu_);
    return runs_;
  }

  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  Debouncer debouncer_{kWindowMoveDebounceInterval, clock_};
  std::mutex mu_;
  std::vector<Run> runs_;
};

TEST_F(DebouncerTest, BurstEveryTenMillisecondsForASecondRunsOnceAfterTheLast) {
  ASSERT_TRUE(clock_->AwaitParked());
  TimePoint last;
  for (int i = 0; i < 100; ++i) {
    last = clock_->Now();
    Add(i);
    Advance(10ms);
  }
  EXPECT_TRUE(Runs().empty());
  Advance(39ms);  // 49 ms after the last call
  EXPECT_TRUE(Runs().empty());
  Advance(1ms);
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].id, 99) << "the function given last is the one that runs";
  EXPECT_EQ(runs[0].at - last, 50ms);
  Advance(1s);
  EXPECT_EQ(Runs().size(), 1u);
}

TEST_F(DebouncerTest, CallsAfterAQuietPeriodScheduleAgain) {
  ASSERT_TRUE(clock_->AwaitParked());
  Add(1);
  Advance(50ms);
  Add(2);
  Advance(50ms);
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].id, 1);
  EXPECT_EQ(runs[1].id, 2);
}

TEST(Debouncer, DestructionCancelsThePendingFunction) {
  auto clock = std::make_shared<testing::FakeClock>();
  std::atomic<int> runs{0};
  {
    Debouncer d(50ms, clock);
    d.Add([&] { runs++; });
    ASSERT_TRUE(clock->AwaitParked());
  }
  clock->Advance(1s);
  EXPECT_EQ(runs.load(), 0);
}

TEST(Debouncer, TimeScaleShortensTheInterval) {
  SetTimeScaleForTesting(0.1);
  Debouncer d(kWindowMoveDebounceInterval);
  SetTimeScaleForTesting(1.0);
  EXPECT_EQ(d.interval(), 5ms);
}

// The real clock at full scale: a call every 10 ms for a second runs the
// function once, no earlier than 50 ms after the last call. Calls are paced
// on absolute times so the gaps stay near 10 ms even on a busy machine.
TEST(DebouncerFullScale, BurstRunsOnceFiftyMillisecondsAfterTheLastCall) {
  Debouncer d(kWindowMoveDebounceInterval);
  std::mutex mu;
  std::vector<HostClock::time_point> runs;
  const auto start = HostClock::now();
  HostClock::time_point last_call;
  std::chrono::nanoseconds widest_gap{0};
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_until(start + i * 10ms);
    const auto now = HostClock::now();
    if (i > 0) widest_gap = std::max(widest_gap, std::chrono::nanoseconds(now - last_call));
    last_call = now;
    d.Add([&] {
      std::lock_guard<std::mutex> g(mu);
      runs.push_back(HostClock::now());
    });
  }
  std::this_thread::sleep_for(300ms);
  std::lock_guard<std::mutex> g(mu);
  if (widest_gap >= 50ms) {
    GTEST_SKIP() << "machine stalled " << widest_gap.count() / 1000000
                 << " ms between calls; the burst was not a burst";
  }
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_GE(runs[0] - last_call, 50ms);
  EXPECT_LT(runs[0] - last_call, 250ms);
}

}  // namespace
}  // namespace deskhost::internal
