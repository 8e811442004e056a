/*
 * Changes a window's WM_STATE property over a short-lived X connection of its own.
 */
#include "tests/host_syschan_wm.h"

#include <X11/Xlib.h>

namespace hosttest {

bool SetWmState(unsigned long window, long state) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Atom wmState = XInternAtom(display, "WM_STATE", False);
  // Xlib takes format 32 data as an array of long, even where long has 64 bits.
  long data[2] = {state, 0};
  XChangeProperty(display, window, wmState, wmState, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(data), 2);
  XFlush(display);
  XCloseDisplay(display);
  return true;
}

}  // namespace hosttest
