#include "flutter/internal/glfw_waiter.h"

#include <GLFW/glfw3.h>

namespace deskhost::internal {

void GlfwWaitEventsTimeout(double seconds) { glfwWaitEventsTimeout(seconds); }

void GlfwPostEmptyEvent() { glfwPostEmptyEvent(); }

}  // namespace deskhost::internal
