// POSIX side of os_thread.h: thread names and ids.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "chatcore/platform/os_thread.h"

namespace VeskCloud::os {

void SetCurrentThreadName(const std::string& name) {
  // Linux refuses names over 16 bytes, terminating zero included, instead of cutting them.
  std::string shortened = name.substr(0, 15);
  pthread_setname_np(pthread_self(), shortened.c_str());
}

std::string CurrentThreadName() {
  char buf[32] = {0};
  if (pthread_getname_np(pthread_self(), buf, sizeof(buf)) != 0) return {};
  return buf;
}

// This is the kernel's id for the thread, a different value from the pthread_self() handle used
// above.
unsigned long CurrentThreadId() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

bool OtherThreadsEndedByProcessExit() { return false; }

}  // namespace VeskCloud::os
