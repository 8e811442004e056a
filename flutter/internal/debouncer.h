// Collapses a burst of calls into one: the function given last runs once the
// calls have paused for the interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "flutter/internal/clock.h"

namespace deskhost::internal {

class Debouncer {
 public:
  // `after` is scaled by the test time scale at construction. The timer
  // thread is started here and owned by the Debouncer.
  explicit Debouncer(std::chrono::nanoseconds after, std::shared_ptr<Clock> clock = SystemClock());

  // Cancels a pending function that has not started and stops the timer
  // thread, waiting for a running function to return. A function that hands
  // work to the main thread must be released first (Tasker::Close) when the
  // destructor runs on that thread.
  ~Debouncer();

  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Replaces the pending function, if it has not started yet, with `f` and
  // schedules it to run `after` from now on the timer thread. Any thread.
  void Add(std::function<void()> f);

  std::chrono::nanoseconds interval() const { return after_; }

 private:
  void TimerLoop();  // the timer thread

  const std::chrono::nanoseconds after_;
  const std::shared_ptr<Clock> clock_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> pending_;      // guarded by mu_
  std::optional<TimePoint> deadline_;  // guarded by mu_; set while pending
  bool stopping_ = false;              // guarded by mu_
  std::thread timer_;
};

}  // namespace deskhost::internal
