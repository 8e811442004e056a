// The parts of os_thread.h that the standard library serves on every system.
#include "chatcore/platform/os_thread.h"

#include <chrono>
#include <system_error>

namespace VeskCloud::os {

Thread::~Thread() { Join(); }

bool Thread::Start(std::string name, std::function<void()> body) {
  // A finished thread stays joinable, so Join must come before another Start.
  if (thread_.joinable()) return false;
  name_ = std::move(name);
  try {
    // The closure holds its own copy of the name, so the new thread never reads name_, and it
    // names itself before the body runs.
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
