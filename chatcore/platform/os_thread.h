// Named threads and the lock types of chatcore. One header for every
// platform; Thread lives in os_thread.cpp, the system calls in
// os_thread_posix.cpp and os_thread_win.cpp.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace VeskCloud::os {

// The standard types serve on every platform the library targets; the aliases
// give the engine's code one place to change should that ever stop holding.
using Mutex = std::mutex;
using RecursiveMutex = std::recursive_mutex;
using CondVar = std::condition_variable;
using CondVarAny = std::condition_variable_any;

// Names the calling thread as the debugger and `ps` show it (POSIX keeps the
// first 15 bytes; Windows keeps it whole).
void SetCurrentThreadName(const std::string& name);

// The calling thread's name as the system keeps it; empty when it has none.
std::string CurrentThreadName();

// Numeric id of the calling thread, for log lines.
unsigned long CurrentThreadId();

// A joinable thread with a name. The creator owns it and must Join() before
// destruction (the destructor joins if the owner forgot, never detaches).
// Start/Join/joinable are called by the owner only.
class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body` on a new thread named `name`. Returns false when a thread
  // is already running or the system refused to make one.
  bool Start(std::string name, std::function<void()> body);

  // Waits for the thread to end. A no-op when none was started or when called
  // from the thread itself (which then detaches, as a thread cannot wait for
  // its own end).
  void Join();

  bool joinable() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::thread thread_;
};

// True while the process is ending and the system has already stopped every
// other thread: a library's exit handlers on Windows run after that, so
// waiting for a thread or taking a lock one held would never return. Always
// false on POSIX, where exit handlers run before any thread is stopped.
bool OtherThreadsEndedByProcessExit();

// Sleeps the calling thread for `ms` milliseconds.
void SleepMs(int ms);

}  // namespace VeskCloud::os
