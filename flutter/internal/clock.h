// The host's monotonic clock, behind an interface so tests can drive time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace deskhost::internal {

using HostClock = std::chrono::steady_clock;
using TimePoint = HostClock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // Current monotonic time. Any thread.
  virtual TimePoint Now() = 0;

  // Blocks on `cv` (whose mutex `lock` holds) until it is notified or, when
  // `deadline` is given, until Now() reaches it. May wake spuriously; callers
  // re-check their condition. Any thread.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         std::optional<TimePoint> deadline) = 0;
};

// The real steady clock, shared by everyone who does not inject one.
std::shared_ptr<Clock> SystemClock();

}  // namespace deskhost::internal
