/*
 * One worker thread sleeps on a condition variable and runs tasks from a time-ordered map.
 * Posters, the worker and the waiting calls share a single mutex and condition variable, so each
 * change wakes all of them to recheck. The running_task flag tells waiters when the worker is
 * between tasks.
 */
#include "event_thread.h"

namespace standin {

EventThread::EventThread() : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_] { Loop(state); });
}

EventThread::~EventThread() {
  Stop();
  if (OnThisThread()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void EventThread::Post(Clock::duration delay, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopped) return;
    // The sequence number keeps keys distinct; with equal times alone, emplace would drop the
    // second task.
    state_->queue.emplace(std::make_pair(Clock::now() + delay, state_->seq++), std::move(task));
  }
  state_->cv.notify_all();
}

void EventThread::Stop() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->stopped = true;
  // Queued tasks are destroyed outside the lock, after the wait below.
  auto queue = std::move(state_->queue);
  state_->queue.clear();
  state_->cv.notify_all();
  // On the event thread the running task is the caller itself, so waiting here would never end.
  if (!OnThisThread()) state_->cv.wait(lock, [&] { return !state_->running_task; });
  // The local queue is destroyed before the lock object, so unlock explicitly first.
  lock.unlock();
}

bool EventThread::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->cv.wait_for(lock, limit, [&] {
    if (state_->stopped) return !state_->running_task;
    const bool due = !state_->queue.empty() && state_->queue.begin()->first.first <= Clock::now();
    return !state_->running_task && !due;
  });
}

void EventThread::Loop(const std::shared_ptr<State>& state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->stopped) {
    if (state->queue.empty()) {
      state->cv.wait(lock);
      continue;
    }
    auto first = state->queue.begin();
    // A copy: the node may be gone (Stop, an earlier post) while we wait.
    const Clock::time_point due = first->first.first;
    if (due > Clock::now()) {
      state->cv.wait_until(lock, due);
      continue;
    }
    std::function<void()> task = std::move(first->second);
    state->queue.erase(first);
    state->running_task = true;
    lock.unlock();
    task();
    // Destroys the captures unlocked and before running_task clears, so waiters return only after
    // they are gone.
    task = nullptr;
    lock.lock();
    state->running_task = false;
    state->cv.notify_all();
  }
}

}  // namespace standin
