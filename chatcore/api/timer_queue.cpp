/*
 * Runs delayed callbacks by polling a list rather than sleeping until the next due time. AddTimer
 * appends a record and starts the thread if none is running; Loop then scans the list in insertion
 * order, hands due records to RunRecord, and sleeps between passes. The flags on each record,
 * changed under the mutex, settle races between firing and cancelling.
 */
#include "chatcore/api/timer_queue.h"

#include <chrono>

#include "chatcore/api/api_constants.h"
#include "chatcore/platform/os_thread.h"

namespace VeskIM {

namespace {
// A monotonic clock, so changing the system time does not move due times.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

TimerQueue::TimerQueue(std::function<int64_t()> now_ms)
    : now_ms_(now_ms ? std::move(now_ms) : SteadyMs) {}

TimerQueue::~TimerQueue() {
  std::thread t;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stopping_ = true;
    t = std::move(thread_);
  }
  // Joined with the mutex released, because Loop must take it again to see stopping_ and exit.
  // Timers that have not fired by then are dropped.
  if (t.joinable()) t.join();
}

TimerQueue& TimerQueue::Instance() {
  static TimerQueue* queue = new TimerQueue();  // lives until the process ends
  return *queue;
}

void TimerQueue::Enable() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  enabled_ = true;
}

bool TimerQueue::enabled() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return enabled_;
}

bool TimerQueue::thread_running() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return thread_running_;
}

int64_t TimerQueue::Now() const { return now_ms_(); }

int32_t TimerQueue::AddTimer(uint64_t delay_ms, TimerCallback callback, void* argument) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!enabled_ || stopping_) return -1;
  Record r;
  r.due = Now() + static_cast<int64_t>(delay_ms);
  r.callback = callback;
  r.argument = argument;
  r.id = next_id_++;
  records_.push_back(r);
  if (!thread_running_) {
    // A thread that found the list empty has already let go of the mutex
    // for good; joining it here cannot wait on us.
    if (thread_.joinable()) thread_.join();
    thread_running_ = true;
    thread_ = std::thread([this] { Loop(); });
  }
  return r.id;
}

bool TimerQueue::CancelTimer(int32_t id) {
  if (id < 0) return true;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->id != id) continue;
    // Only unfired records are erased here, which keeps Loop's iterator valid while its callback
    // runs unlocked.
    if (!it->fired) {
      records_.erase(it);
      return true;
    }
    if (it->finished || it->running || it->cancelled) return false;
    it->cancelled = true;
    return true;
  }
  return false;
}

void TimerQueue::RunRecord(std::unique_lock<std::recursive_mutex>& lock, Record* record) {
  if (record->cancelled) {
    record->finished = true;
    return;
  }
  record->running = true;
  TimerCallback cb = record->callback;
  void* arg = record->argument;
  lock.unlock();
  if (cb != nullptr) cb(arg);
  lock.lock();
  record->running = false;
  record->finished = true;
}

void TimerQueue::Loop() {
  VeskCloud::os::SetCurrentThreadName("chatcore-timer");
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  for (;;) {
    if (stopping_) break;
    const int64_t now = Now();
    for (auto it = records_.begin(); it != records_.end();) {
      // A record that ran stays listed until the next pass, so the thread outlives its last
      // callback by at least one sleep.
      if ((it->fired || it->cancelled) && it->finished) {
        it = records_.erase(it);
        continue;
      }
      // Strictly less: a 500 ms timer added at 1000 is due at 1500 and fires once the clock reads
      // 1501.
      if (it->due < now && !it->running && !it->fired && !it->cancelled) {
        it->fired = true;
        // Records are list nodes: the pointer survives other insertions and
        // the record itself is only removed by this thread.
        RunRecord(lock, &*it);
        if (stopping_) break;
      }
      ++it;
    }
    if (records_.empty() || stopping_) break;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(kTimerSleepMs));
    lock.lock();
  }
  // Cleared under the same lock hold that saw the list empty, so a concurrent AddTimer either has
  // its record scanned or starts a new thread.
  thread_running_ = false;
}

}  // namespace VeskIM
