// Reads one pixel of a GLFW window as the X server shows it (what a
// screenshot would see). Kept apart because X11's macros clash with C++
// headers.
#ifndef STANDIN_FLUTTER_ENGINE_TESTING_WINDOW_PIXEL_H_
#define STANDIN_FLUTTER_ENGINE_TESTING_WINDOW_PIXEL_H_

#include <cstdint>

struct GLFWwindow;

namespace standin::testing {

// 0xRRGGBB, or -1 when the pixel cannot be read.
int64_t ReadWindowPixel(GLFWwindow* window, int x, int y);

}  // namespace standin::testing

#endif
