// The real waiter and wake-up of the main loop, on GLFW.
#pragma once

namespace deskhost::internal {

// Sleeps in the window system for at most `seconds`, running window
// callbacks. Main thread only, GLFW initialised.
void GlfwWaitEventsTimeout(double seconds);

// Makes a main thread sleeping in GlfwWaitEventsTimeout return at once.
// Any thread, GLFW initialised.
void GlfwPostEmptyEvent();

}  // namespace deskhost::internal
