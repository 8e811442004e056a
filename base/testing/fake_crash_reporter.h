#pragma once
// A CrashReporter that records what it is given. Install it with
// ScopedFakeCrashReporter for the length of a test.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/crash_reporter.h"

namespace deskhost::testing {

class FakeCrashReporter : public CrashReporter {
 public:
  struct Event {
    enum class Kind { kCapture, kFlush } kind;
    CapturedException exception;          // kCapture
    std::chrono::milliseconds timeout{};  // kFlush
  };

  void CaptureException(const CapturedException& exception) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({Event::Kind::kCapture, exception, {}});
    cv_.notify_all();
  }
  bool Flush(std::chrono::milliseconds timeout) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({Event::Kind::kFlush, {}, timeout});
    cv_.notify_all();
    return true;
  }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Waits until at least `n` events were recorded or `limit` passed.
  bool WaitForEvents(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Installs a fresh FakeCrashReporter process-wide; removes it on destruction.
class ScopedFakeCrashReporter {
 public:
  ScopedFakeCrashReporter() : reporter_(std::make_shared<FakeCrashReporter>()) {
    SetCrashReporter(reporter_);
  }
  ~ScopedFakeCrashReporter() { SetCrashReporter(nullptr); }
  FakeCrashReporter& operator*() { return *reporter_; }
  FakeCrashReporter* operator->() { return reporter_.get(); }

 private:
  std::shared_ptr<FakeCrashReporter> reporter_;
};

}  // namespace deskhost::testing
