#include "flutter/plugin/task_group.h"

#include <algorithm>
#include <optional>

namespace deskhost::plugin {

using Clock = std::chrono::steady_clock;

// Shared with the task threads, so a task left to finish on its own (see
// Close) never touches a destroyed group, and weakly with the registry.
struct TaskGroup::State {
  std::mutex mutex;
  std::condition_variable idle;
  bool closed = false;  // GUARDED_BY(mutex)
  size_t running = 0;   // GUARDED_BY(mutex)
  // Task threads are kept and joined, never detached: under Wine, channel
  // tests whose task threads were detached hung now and then with their
  // main thread alone, waiting for a task no thread was left to end. A
  // group that is never closed joins its ended threads at its next Spawn.
  // Empty once closed, so the last owner may drop the state on any thread.
  std::vector<std::thread> threads;  // GUARDED_BY(mutex)
  // Threads whose task has ended and that are not joined yet.
  std::vector<std::thread::id> finished;  // GUARDED_BY(mutex)

  // Joins the threads whose task has ended. Any thread, the group's own
  // tasks included.
  void JoinFinished();
  // Refuses new tasks, waits until every task but the caller's own has ended
  // or `deadline` has passed (none: without limit), joins the threads whose
  // task ended and detaches the rest. Returns how many tasks other than the
  // caller's own still run.
  size_t Close(std::optional<Clock::time_point> deadline);
};

namespace {

// The group whose task runs on this thread, so Close from inside a task does
// not wait for itself.
thread_local const void* current_group = nullptr;

// Every group of the process, for CloseEveryTaskGroup. Never destroyed:
// groups end during static destruction too.
struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<TaskGroup::State>> groups;  // GUARDED_BY(mutex)
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void TaskGroup::State::JoinFinished() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = threads.begin(); it != threads.end() && !finished.empty();) {
      auto id = std::find(finished.begin(), finished.end(), it->get_id());
      if (id == finished.end()) {
        ++it;
        continue;
      }
      finished.erase(id);
      ended.push_back(std::move(*it));
      it = threads.erase(it);
    }
  }
  // Their tasks are over: each join waits only for the thread's own ending.
  for (auto& t : ended) t.join();
}

size_t TaskGroup::State::Close(std::optional<Clock::time_point> deadline) {
  const size_t own = current_group == this ? 1 : 0;
  std::vector<std::thread> ended;
  std::vector<std::thread> left;
  size_t still_running;
  {
    std::unique_lock<std::mutex> lock(mutex);
    closed = true;
    auto quiet = [&] { return running <= own; };
    if (deadline) {
      idle.wait_until(lock, *deadline, quiet);
    } else {
      idle.wait(lock, quiet);
    }
    still_running = running - own;
    for (auto& t : threads) {
      auto id = std::find(finished.begin(), finished.end(), t.get_id());
      if (id != finished.end()) {
        finished.erase(id);
        ended.push_back(std::move(t));
      } else {
        // The caller's own task, or one past the deadline: it finishes on
        // its own, holding the state.
        left.push_back(std::move(t));
      }
    }
    threads.clear();
  }
  for (auto& t : ended) t.join();
  for (auto& t : left) t.detach();
  return still_running;
}

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::erase_if(r.groups, [](const std::weak_ptr<State>& g) { return g.expired(); });
  r.groups.push_back(state_);
}

bool TaskGroup::Spawn(std::function<void()> task) {
  state_->JoinFinished();
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->closed) return false;
  ++state_->running;
  try {
    state_->threads.emplace_back([state = state_, task = std::move(task)]() mutable {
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
    --state_->running;
    state_->idle.notify_all();
    throw;
  }
  return true;
}

void TaskGroup::Close() { (void)state_->Close(std::nullopt); }

void TaskGroup::Wait() {
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->running == 0; });
  }
  state_->JoinFinished();
}

size_t CloseEveryTaskGroup(Clock::duration bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  std::vector<std::shared_ptr<TaskGroup::State>> groups;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& g : r.groups) {
      if (auto live = g.lock()) groups.push_back(std::move(live));
    }
  }
  size_t left = 0;
  for (const auto& g : groups) left += g->Close(deadline);
  return left;
}

}  // namespace deskhost::plugin
