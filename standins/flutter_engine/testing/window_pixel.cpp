/*
 * Fetches a one-pixel image from the X server and masks its value to the low 24 bits, so a
 * successful read can never equal -1.
 */
#include "window_pixel.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xutil.h>

namespace standin::testing {

int64_t ReadWindowPixel(GLFWwindow* window, int x, int y) {
  XImage* image =
      XGetImage(glfwGetX11Display(), glfwGetX11Window(window), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return -1;
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return static_cast<int64_t>(pixel & 0xFFFFFF);
}

}  // namespace standin::testing
