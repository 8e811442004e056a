#include "flutter/plugin/task_group.h"

namespace deskhost::plugin {

void TaskGroup::TakeFinishedLocked(State& s, std::vector<std::thread>& out) {
  for (uint64_t key : s.finished) {
    auto it = s.threads.find(key);
    if (it != s.threads.end()) {
      out.push_back(std::move(it->second));
      s.threads.erase(it);
    }
  }
  s.finished.clear();
}

bool TaskGroup::Spawn(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return false;
    TakeFinishedLocked(*state_, done);
    const uint64_t key = state_->next_key++;
    ++state_->running;
    // The thread reports itself finished under the mutex, so its entry
    // exists by then.
    state_->threads.emplace(key, std::thread([state = state_, key, task = std::move(task)] {
                              task();
                              std::lock_guard<std::mutex> lock(state->mutex);
                              state->finished.push_back(key);
                              --state->running;
                              state->idle.notify_all();
                            }));
  }
  // Finished threads are joined outside the lock; they are only returning.
  for (std::thread& t : done) t.join();
  return true;
}

void TaskGroup::Close() {
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closed = true;
    threads.swap(state_->threads);
    state_->finished.clear();
  }
  for (auto& [key, t] : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void TaskGroup::Wait() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->running == 0; });
}

}  // namespace deskhost::plugin
