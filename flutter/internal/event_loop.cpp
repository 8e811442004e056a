#include "flutter/internal/event_loop.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "base/console.h"
#include "base/intervals.h"

namespace deskhost::internal {

EventLoop::EventLoop(WakeFn post_empty_event, RunTaskFn on_expired_task, EngineClockFn engine_now,
                     std::shared_ptr<Clock> clock)
    : post_empty_event_(std::move(post_empty_event)),
      on_expired_task_(std::move(on_expired_task)),
      engine_now_(std::move(engine_now)),
      clock_(std::move(clock)),
      refresh_rate_(Scaled(kPlatformMessageRefreshRate)) {}

void EventLoop::PostTask(EngineTask task, uint64_t target_ns) {
  const uint64_t engine_now = engine_now_();
  // Unsigned difference read as signed: a target in the past gives a
  // negative delay and the task is due at once.
  const auto delay = std::chrono::nanoseconds(static_cast<int64_t>(target_ns - engine_now));
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.Push(task, clock_->Now() + delay);
  }
  if (post_empty_event_) post_empty_event_();
}

void EventLoop::WaitForEvents(const Waiter& waiter) {
  const TimePoint now = clock_->Now();
  std::vector<EngineTask> due;
  std::optional<TimePoint> next_fire;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (const ScheduledTask* top = queue_.Top()) {
      if (top->fire_time > now) {
        next_fire = top->fire_time;
        break;
      }
      due.push_back(queue_.Pop().value);
    }
  }

  for (const EngineTask& task : due) {
    if (on_expired_task_(task) != 0) {
      PrintLine(RefusedTaskLine(task));
    }
  }

  std::chrono::nanoseconds wait = refresh_rate_;
  if (next_fire) wait = std::min(wait, std::chrono::nanoseconds(*next_fire - now));
  if (waiter) waiter(std::chrono::duration<double>(wait).count());
}

std::string EventLoop::RefusedTaskLine(const EngineTask& task) {
  char buf[96];
  // The pointer is written out by hand: "%p" reads "0x..." on Linux but
  // zero-padded without the prefix on Windows.
  std::snprintf(buf, sizeof buf, "deskhost: couldn't process task {0x%" PRIxPTR " %" PRIu64 "}",
                reinterpret_cast<uintptr_t>(task.runner), task.task);
  return buf;
}

}  // namespace deskhost::internal
