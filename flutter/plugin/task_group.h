#pragma once
// Runs tasks on threads of their own and keeps track of them, so a channel
// can wait for every handler it started before it goes away. Internal to
// flutter/plugin.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace deskhost::plugin {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on a new thread. False (task not run) once closed. Any
  // thread. `task` must not throw.
  bool Spawn(std::function<void()> task);

  // Refuses new tasks and joins every running one. Any thread; from one of
  // the group's own tasks, that task is left to finish on its own.
  void Close();

  // Blocks until no task is running. Not from one of the group's tasks.
  void Wait();

 private:
  // Shared with the task threads, so a task left to finish on its own (see
  // Close) never touches a destroyed group. Task threads are detached and
  // counted: a group that is never closed (its channel kept until the
  // process ends) leaves no finished thread waiting to be joined.
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    bool closed = false;  // GUARDED_BY(mutex)
    size_t running = 0;   // GUARDED_BY(mutex)
  };
  // Waits until at most `allowed` tasks are running.
  void WaitUntilRunningAtMost(size_t allowed);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace deskhost::plugin
