// The real waiter and wake-up of the main loop, on GLFW: glfw_waiter_x11.cpp
// on Linux, glfw_waiter_glfw.cpp (GLFW's own wait) on Windows.
#pragma once

namespace deskhost::internal {

// Sleeps for at most `seconds` until window-system events or a wake arrive,
// then runs the window callbacks; polls instead when the waiting thread woke
// itself since its last wait, or when `seconds` is not positive (GLFW refuses
// such a wait). On X11 the sleep is a poll on the X connection and a wake
// descriptor of our own, after the events Xlib has already queued; on other
// window systems it is GLFW's own wait. Main thread only, GLFW initialised.
void GlfwWaitEventsTimeout(double seconds);

// Makes the main thread's next or current GlfwWaitEventsTimeout return at
// once. From another thread that is a write to the wake descriptor (on X11)
// or GLFW's empty event through the window system; from the waiting thread
// itself (work it queued for its own next pass) a flag suffices.
// Any thread, GLFW initialised.
void GlfwPostEmptyEvent();

}  // namespace deskhost::internal
