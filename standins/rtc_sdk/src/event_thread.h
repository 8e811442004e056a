// The engine's event thread: runs posted tasks in (due time, sequence) order,
// so tasks due at the same time keep their posting order. Owned by one
// engine; Stop ends it.
#ifndef STANDIN_RTC_SDK_EVENT_THREAD_H_
#define STANDIN_RTC_SDK_EVENT_THREAD_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace standin {

class EventThread {
 public:
  using Clock = std::chrono::steady_clock;

  EventThread();
  // Stops and joins (or detaches when called on the thread itself).
  ~EventThread();
  EventThread(const EventThread&) = delete;
  EventThread& operator=(const EventThread&) = delete;

  // Any thread. Ignored once stopped.
  void Post(Clock::duration delay, std::function<void()> task);
  // Drops queued tasks; no task starts after Stop returns, and a task in
  // progress has finished unless Stop runs on this thread. Any thread.
  void Stop();
  // Waits until no task due by now is queued or running. Any thread but this.
  bool WaitIdle(std::chrono::milliseconds limit);
  bool OnThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  // Shared with the thread, so a thread left running after the owner went
  // (Stop called from a task) never touches freed memory.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> queue;  // GUARDED_BY
    uint64_t seq = 0;                                                               // GUARDED_BY
    bool stopped = false;                                                           // GUARDED_BY
    bool running_task = false;                                                      // GUARDED_BY
  };
  static void Loop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace standin

#endif  // STANDIN_RTC_SDK_EVENT_THREAD_H_
