// A clock that moves only when the test says so.
//
// Threads parked in WaitUntil are woken by Advance; AwaitParked lets the test
// wait until every such thread has seen the latest Advance and gone back to
// sleep, so each step of a timing test is deterministic.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "flutter/internal/clock.h"

namespace deskhost::internal::testing {

class FakeClock final : public Clock {
 public:
  TimePoint Now() override {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }

  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::optional<TimePoint> deadline) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (deadline && now_ >= *deadline) return;
      parked_[&cv] = Parked{lock.mutex(), generation_};
      parked_changed_.notify_all();
    }
    cv.wait(lock);  // Advance notifies while holding the caller's mutex.
    std::lock_guard<std::mutex> g(mu_);
    parked_.erase(&cv);
    parked_changed_.notify_all();
  }

  // Moves time forward and wakes every parked waiter. Test thread.
  void Advance(std::chrono::nanoseconds d) {
    std::map<std::condition_variable*, Parked> waiters;
    {
      std::lock_guard<std::mutex> g(mu_);
      now_ += d;
      ++generation_;
      waiters = parked_;
    }
    for (auto& [cv, p] : waiters) {
      std::lock_guard<std::mutex> g(*p.mutex);
      cv->notify_all();
    }
  }

  // Waits until `count` threads are parked having seen the latest Advance.
  // Returns false if that does not happen within `limit` of real time.
  bool AwaitParked(size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> g(mu_);
    return parked_changed_.wait_for(g, limit, [&] {
      size_t n = 0;
      for (auto& [cv, p] : parked_) n += (p.generation == generation_) ? 1 : 0;
      return n >= count;
    });
  }

 private:
  struct Parked {
    std::mutex* mutex = nullptr;
    uint64_t generation = 0;
  };

  std::mutex mu_;
  std::condition_variable parked_changed_;
  TimePoint now_{std::chrono::hours(1)};
  uint64_t generation_ = 0;
  std::map<std::condition_variable*, Parked> parked_;
};

}  // namespace deskhost::internal::testing
