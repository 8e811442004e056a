// The host side of the engine's platform task runner.
//
// Engine threads post tasks with a target time on the engine's clock; the
// main thread runs the due ones in WaitForEvents and then sleeps in the
// waiter (the window system's wait-with-timeout) until the next one is due,
// a window event arrives, or at most kPlatformMessageRefreshRate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "flutter/internal/clock.h"
#include "flutter/internal/task_queue.h"

namespace deskhost::internal {

class EventLoop {
 public:
  // Wakes a main thread that is sleeping in the waiter. Called from any
  // thread, never under the queue lock. (glfwPostEmptyEvent in the host.)
  using WakeFn = std::function<void()>;
  // Runs one engine task and returns the engine's result (0 = success).
  // Called on the main thread only. (The binding's RunTask in the host.)
  using RunTaskFn = std::function<int32_t(const EngineTask&)>;
  // The engine's current time in nanoseconds. Any thread.
  // (FlutterEngineGetCurrentTime through the binding in the host.)
  using EngineClockFn = std::function<uint64_t()>;
  // Sleeps for at most the given seconds, dispatching window events.
  using Waiter = std::function<void(double seconds)>;

  EventLoop(WakeFn post_empty_event, RunTaskFn on_expired_task, EngineClockFn engine_now,
            std::shared_ptr<Clock> clock = SystemClock());

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Schedules `task` for `target_ns` on the engine's clock; a past target is
  // due at once. Any thread (engine threads).
  void PostTask(EngineTask task, uint64_t target_ns);

  // The host runs every posted task on its main thread and lets the engine
  // treat any caller as that thread, so the answer is always true.
  bool RunOnCurrentThread() const { return true; }

  // Runs every due task (earliest first, outside the lock), then calls
  // `waiter` with the seconds the main thread may sleep. Main thread only.
  void WaitForEvents(const Waiter& waiter);

  // The longest wait, after the test time scale.
  std::chrono::nanoseconds refresh_rate() const { return refresh_rate_; }

  // The line printed (with a line break) when the engine refuses a task.
  static std::string RefusedTaskLine(const EngineTask& task);

 private:
  const WakeFn post_empty_event_;
  const RunTaskFn on_expired_task_;
  const EngineClockFn engine_now_;
  const std::shared_ptr<Clock> clock_;
  const std::chrono::nanoseconds refresh_rate_;

  std::mutex mu_;
  TaskQueue queue_;  // guarded by mu_
};

}  // namespace deskhost::internal
