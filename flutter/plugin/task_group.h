#pragma once
// Runs tasks on threads of their own and keeps track of them, so a channel
// can wait for every handler it started before it goes away. Internal to
// flutter/plugin, but for CloseEveryTaskGroup, which the host calls as its
// run ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace deskhost::plugin {

class TaskGroup {
 public:
  TaskGroup();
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

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Closes every task group of the process: no group starts a task any more,
// and each running task is waited for until `bound` has passed (one deadline
// for all) and its thread joined. A task still running then is left to
// finish on its own (its thread detached; what it uses of its group stays
// alive with it). Returns how many were left so. Any thread but a group's
// own task.
size_t CloseEveryTaskGroup(std::chrono::steady_clock::duration bound);

}  // namespace deskhost::plugin
