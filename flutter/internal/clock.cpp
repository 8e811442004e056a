/*
 * Implements Clock with the steady clock and condition-variable waits, through one shared
 * instance.
 */
#include "flutter/internal/clock.h"

namespace deskhost::internal {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return HostClock::now(); }

  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::optional<TimePoint> deadline) override {
    if (deadline) {
      cv.wait_until(lock, *deadline);
    } else {
      // With no deadline, only a notify or a spurious wake returns.
      cv.wait(lock);
    }
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  // Initialised once, even if threads race here.
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace deskhost::internal
