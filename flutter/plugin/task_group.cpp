#include "flutter/plugin/task_group.h"

#include <algorithm>

namespace deskhost::plugin {
namespace {

// The group whose task runs on this thread, so Close from inside a task does
// not wait for itself.
thread_local const void* current_group = nullptr;

}  // namespace

bool TaskGroup::Spawn(std::function<void()> task) {
  JoinFinished();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return false;
    ++state_->running;
  }
  std::lock_guard<std::mutex> threads_lock(threads_mutex_);
  try {
    threads_.emplace_back([state = state_, task = std::move(task)]() mutable {
      current_group = state.get();
      task();
      // What the task captured goes before the group hears it finished.
      task = nullptr;
      std::lock_guard<std::mutex> lock(state->mutex);
      state->finished.push_back(std::this_thread::get_id());
      --state->running;
      state->idle.notify_all();
    });
  } catch (...) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    --state_->running;
    state_->idle.notify_all();
    throw;
  }
  return true;
}

void TaskGroup::JoinFinished() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> threads_lock(threads_mutex_);
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (auto it = threads_.begin(); it != threads_.end() && !state_->finished.empty();) {
      auto id = std::find(state_->finished.begin(), state_->finished.end(), it->get_id());
      if (id == state_->finished.end()) {
        ++it;
        continue;
      }
      state_->finished.erase(id);
      ended.push_back(std::move(*it));
      it = threads_.erase(it);
    }
  }
  // Their tasks are over: each join waits only for the thread's own ending.
  for (auto& t : ended) t.join();
}

void TaskGroup::Close() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closed = true;
  }
  WaitUntilRunningAtMost(current_group == state_.get() ? 1 : 0);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> threads_lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    // A task that closes its own group finishes on its own.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void TaskGroup::Wait() {
  WaitUntilRunningAtMost(0);
  JoinFinished();
}

void TaskGroup::WaitUntilRunningAtMost(size_t allowed) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->running <= allowed; });
}

}  // namespace deskhost::plugin
