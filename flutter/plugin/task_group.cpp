#include "flutter/plugin/task_group.h"

namespace deskhost::plugin {
namespace {

// The group whose task runs on this thread, so Close from inside a task does
// not wait for itself.
thread_local const void* current_group = nullptr;

}  // namespace

bool TaskGroup::Spawn(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return false;
    ++state_->running;
  }
  auto finish = [](State& s) {
    std::lock_guard<std::mutex> lock(s.mutex);
    --s.running;
    s.idle.notify_all();
  };
  try {
    std::thread([state = state_, task = std::move(task), finish]() mutable {
      current_group = state.get();
      task();
      // What the task captured goes before the group hears it finished.
      task = nullptr;
      finish(*state);
    }).detach();
  } catch (...) {
    finish(*state_);
    throw;
  }
  return true;
}

void TaskGroup::Close() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closed = true;
  }
  WaitUntilRunningAtMost(current_group == state_.get() ? 1 : 0);
}

void TaskGroup::Wait() { WaitUntilRunningAtMost(0); }

void TaskGroup::WaitUntilRunningAtMost(size_t allowed) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->running <= allowed; });
}

}  // namespace deskhost::plugin
