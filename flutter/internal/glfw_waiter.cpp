/*
 * Turns a wake that the waiting thread gives itself into a flag, which makes its next wait a poll,
 * and sends other threads' wakes through GLFW's empty event.
 */
#include "flutter/internal/glfw_waiter.h"

#include <GLFW/glfw3.h>

#include <atomic>
#include <thread>

namespace deskhost::internal {
namespace {

std::atomic<std::thread::id> waitingThread{};
std::atomic<bool> selfWoken{false};

}  // namespace

void GlfwWaitEventsTimeout(double seconds) {
  waitingThread.store(std::this_thread::get_id());
  // The exchange stands first so that the flag is used up even when seconds is not positive.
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
