#include "tests/display_hold.h"

#include <X11/Xlib.h>

namespace hosttest {

DisplayHold::DisplayHold() : display_(XOpenDisplay(nullptr)) {}

DisplayHold::~DisplayHold() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

}  // namespace hosttest
