// The Linux waiter: a direct wake on X11, GLFW's own wait elsewhere.
#include "flutter/internal/glfw_waiter.h"

#include <GLFW/glfw3.h>

#include <atomic>
#include <thread>

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>

namespace deskhost::internal {
namespace {

std::atomic<std::thread::id> waitingThread{};
std::atomic<bool> selfWoken{false};
// True once the waiting thread sleeps in its own poll rather than in GLFW's
// wait; a wake then needs no message through the window system.
std::atomic<bool> directWait{false};
// Whether the last wait read the X connection (main thread only). A pass that
// only polls skips that read when the pass before it made one, so a loop
// that keeps waking itself still reads X events every other pass, and every
// sleep is preceded by a read that also flushes Xlib's requests.
bool lastPassRead = false;
// Whether the last sleep ended on a wake left in the descriptor (main thread
// only). Reading it then would put a system call between the wake and the
// work it brought; the next pass that would sleep reads it instead and
// returns at once, so work posted before that read is taken by the loop's
// next pass and work posted after it finds the descriptor ready again.
bool wakeUnread = false;

// On X11 the loop sleeps in poll on the X connection and a wake descriptor of
// its own, so a hand-over from another thread wakes it directly instead of
// through a message sent round the X server. Level-triggered: a wake posted
// just before the poll still ends it at once.
int WakeFd() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// One read takes the whole count and leaves the descriptor unready.
void DrainWake() {
  uint64_t count = 0;
  (void)::read(WakeFd(), &count, sizeof count);
}

// The X display GLFW runs on, or nullptr when it runs on another window
// system (then GLFW's own wait is used).
Display* XDisplay() {
  Display* display = glfwGetX11Display();
  glfwGetError(nullptr);  // not on X11: not an error for the loop
  return display;
}

void WaitDirect(Display* display, double seconds) {
  // Events Xlib has already read into its queue never wake poll: handle them
  // first (XPending also flushes requests still buffered).
  if (XPending(display) > 0) {
    glfwPollEvents();
    return;
  }
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {WakeFd(), POLLIN, 0}};
  const double whole = std::floor(seconds);
  const timespec timeout{static_cast<time_t>(whole),
                         static_cast<long>((seconds - whole) * 1e9)};  // NOLINT
  const int ready = ::ppoll(fds, 2, &timeout, nullptr);
  if (ready > 0 && (fds[1].revents & POLLIN) != 0) wakeUnread = true;
  // A wake alone brings no window events: the loop's work is what it is
  // for. Events another thread's Xlib call queues meanwhile are handled by
  // the XPending check that opens the next wait.
  if (ready > 0 && fds[0].revents != 0) glfwPollEvents();
}

}  // namespace

void GlfwWaitEventsTimeout(double seconds) {
  waitingThread.store(std::this_thread::get_id());
  const bool pollOnly = selfWoken.exchange(false) || seconds <= 0;
  if (Display* display = XDisplay(); display != nullptr && WakeFd() >= 0) {
    directWait.store(true);
    if (!pollOnly && wakeUnread) {
      // A wake left unread is read by the first pass that would sleep, which
      // returns instead, so work posted before the read runs first. It
      // leaves reading the X connection to the pass after it, which sleeps
      // behind its own read or, only polling, reads because this one did not.
      wakeUnread = false;
      DrainWake();
      lastPassRead = false;
      if (XEventsQueued(display, QueuedAlready) > 0) glfwPollEvents();
    } else if (!pollOnly) {
      WaitDirect(display, seconds);
      lastPassRead = true;
    } else if (lastPassRead) {
      // Only what Xlib has queued already: no system call.
      lastPassRead = false;
      if (XEventsQueued(display, QueuedAlready) > 0) glfwPollEvents();
    } else {
      lastPassRead = true;
      if (XPending(display) > 0) glfwPollEvents();
    }
    return;
  }
  if (pollOnly) {
    glfwPollEvents();
    return;
  }
  directWait.store(false);
  glfwWaitEventsTimeout(seconds);
}

void GlfwPostEmptyEvent() {
  if (waitingThread.load() == std::this_thread::get_id()) {
    selfWoken.store(true);
    return;
  }
  if (directWait.load()) {
    const uint64_t one = 1;
    // A full counter (EAGAIN) is already a pending wake.
    (void)::write(WakeFd(), &one, sizeof one);
    return;
  }
  glfwPostEmptyEvent();
}

}  // namespace deskhost::internal
