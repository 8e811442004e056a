// The library's timer thread: one-shot timers whose callbacks run on a
// thread that exists only while timers are pending.
//
// Threads: AddTimer and CancelTimer from any thread. Callbacks run on the
// timer thread without the timer mutex held, so they may add or cancel
// timers. The thread is owned by the queue; it ends by itself when the list
// empties and is joined by the destructor.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace VeskIM {

using TimerCallback = void (*)(void* argument);

class TimerQueue {
 public:
  // `now_ms` is the clock the due times are read from (milliseconds).
  explicit TimerQueue(std::function<int64_t()> now_ms = nullptr);
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // The process-wide queue used by the client object.
  static TimerQueue& Instance();

  // Before Enable, AddTimer refuses with -1 (the client object enables the
  // queue on its first initialisation).
  void Enable();
  bool enabled() const;

  // The new timer's id, or -1 when the queue is not enabled.
  int32_t AddTimer(uint64_t delay_ms, TimerCallback callback, void* argument);
  // True when the timer will not run: removed before firing, or fired but
  // waiting to run (then it is skipped). False for a timer that is running
  // or has run, and for an unknown id. Id -1 is always true.
  bool CancelTimer(int32_t id);

  // Whether the timer thread is running (for tests).
  bool thread_running() const;

 private:
  struct Record {
    int64_t due = 0;
    TimerCallback callback = nullptr;
    void* argument = nullptr;
    int32_t id = 0;
    bool fired = false;
    bool running = false;
    bool cancelled = false;
    bool finished = false;
  };
  void Loop();
  // REQUIRES: mutex_ held. Runs `record`'s callback with the mutex released.
  void RunRecord(std::unique_lock<std::recursive_mutex>& lock, Record* record);
  int64_t Now() const;

  std::function<int64_t()> now_ms_;
  mutable std::recursive_mutex mutex_;  // guards every field below
  bool enabled_ = false;
  bool stopping_ = false;
  bool thread_running_ = false;
  int32_t next_id_ = 0;
  std::list<Record> records_;
  std::thread thread_;
};

}  // namespace VeskIM
