#pragma once
// Runs tasks on threads of their own and keeps track of them, so a channel
// can wait for every handler it started before it goes away. Internal to
// flutter/plugin.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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
    bool closed = false;                      // GUARDED_BY(mutex)
    uint64_t next_key = 0;                    // GUARDED_BY(mutex)
    size_t running = 0;                       // GUARDED_BY(mutex)
    std::map<uint64_t, std::thread> threads;  // GUARDED_BY(mutex)
    std::vector<uint64_t> finished;           // GUARDED_BY(mutex)
  };
  static void TakeFinishedLocked(State& s, std::vector<std::thread>& out);  // REQUIRES: s.mutex

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace deskhost::plugin
