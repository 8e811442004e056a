// The waiter on window systems without a direct wake: GLFW's own wait and
// empty event.
#include <GLFW/glfw3.h>

#include <atomic>
#include <thread>

#include "flutter/internal/glfw_waiter.h"

namespace deskhost::internal {
namespace {

std::atomic<std::thread::id> waitingThread{};
std::atomic<bool> selfWoken{false};

}  // namespace

void GlfwWaitEventsTimeout(double seconds) {
  waitingThread.store(std::this_thread::get_id());
  // GLFW refuses a wait that is not positive; a wake the thread gave itself
  // means its own work is queued, so it only takes what has arrived.
  if (selfWoken.exchange(false) || seconds <= 0) {
    glfwPollEvents();
    return;
  }
  glfwWaitEventsTimeout(seconds);
}

void GlfwPostEmptyEvent() {
  if (waitingThread.load() == std::this_thread::get_id()) {
    selfWoken.store(true);
    return;
  }
  glfwPostEmptyEvent();
}

}  // namespace deskhost::internal
