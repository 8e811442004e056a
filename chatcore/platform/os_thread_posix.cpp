// POSIX side of os_thread.h.
#include "chatcore/platform/os_thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

namespace VeskCloud::os {

void SetCurrentThreadName(const std::string& name) {
  std::string shortened = name.substr(0, 15);
  pthread_setname_np(pthread_self(), shortened.c_str());
}

unsigned long CurrentThreadId() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

Thread::~Thread() { Join(); }

bool Thread::Start(std::string name, std::function<void()> body) {
  if (thread_.joinable()) return false;
  name_ = std::move(name);
  try {
    thread_ = std::thread([n = name_, b = std::move(body)]() {
      SetCurrentThreadName(n);
      b();
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Thread::Join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

void SleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace VeskCloud::os
