// The real waiter and wake-up of the main loop, on GLFW.
#pragma once

namespace deskhost::internal {

// Sleeps in the window system for at most `seconds`, running window
// callbacks; polls instead when the waiting thread woke itself since its
// last wait, or when `seconds` is not positive (GLFW refuses such a wait).
// Main thread only, GLFW initialised.
void GlfwWaitEventsTimeout(double seconds);

// Makes the main thread's next or current GlfwWaitEventsTimeout return at
// once. From another thread that is an empty event through the window
// system; from the waiting thread itself (work it queued for its own next
// pass) a flag suffices and saves a round trip through the X server.
// Any thread, GLFW initialised.
void GlfwPostEmptyEvent();

}  // namespace deskhost::internal
