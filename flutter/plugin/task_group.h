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
#include <vector>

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
  // Close) never touches a destroyed group.
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    bool closed = false;  // GUARDED_BY(mutex)
    size_t running = 0;   // GUARDED_BY(mutex)
    // Threads whose task has ended and that are not joined yet.
    std::vector<std::thread::id> finished;  // GUARDED_BY(mutex)
  };
  // Waits until at most `allowed` tasks are running.
  void WaitUntilRunningAtMost(size_t allowed);
  // Joins the threads whose task has ended. Any thread, the group's own
  // tasks included.
  void JoinFinished();

  std::shared_ptr<State> state_ = std::make_shared<State>();
  // Task threads are kept and joined, never detached: under Wine, channel
  // tests whose task threads were detached hung now and then with their
  // main thread alone, waiting for a task no thread was left to end. A
  // group that is never closed joins its ended threads at its next Spawn.
  // Lock order: threads_mutex_, then state_->mutex.
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;  // GUARDED_BY(threads_mutex_)
};

}  // namespace deskhost::plugin
