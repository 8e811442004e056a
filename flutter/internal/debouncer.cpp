/*
 * One timer thread sleeps until the deadline set by the latest Add, then runs that function.
 */
#include "flutter/internal/debouncer.h"

#include "base/intervals.h"

namespace deskhost::internal {

Debouncer::Debouncer(std::chrono::nanoseconds after, std::shared_ptr<Clock> clock)
    : after_(Scaled(after)), clock_(std::move(clock)) {
  timer_ = std::thread([this] { TimerLoop(); });
}

Debouncer::~Debouncer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    pending_ = nullptr;
    deadline_.reset();
  }
  cv_.notify_all();
  timer_.join();
}

void Debouncer::Add(std::function<void()> f) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = std::move(f);
    deadline_ = clock_->Now() + after_;
  }
  cv_.notify_all();
}

void Debouncer::TimerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (deadline_ && clock_->Now() >= *deadline_) {
      std::function<void()> f = std::move(pending_);
      pending_ = nullptr;
      deadline_.reset();
      // Unlocked while f runs, so f itself or another thread can call Add without deadlock.
      lock.unlock();
      if (f) f();
      lock.lock();
      // Add or the destructor may have notified during the run, so check the state again before
      // sleeping.
      continue;
    }
    clock_->WaitUntil(lock, cv_, deadline_);
  }
}

}  // namespace deskhost::internal
