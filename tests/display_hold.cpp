#include "tests/display_hold.h"

#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace hosttest {

bool HoldDisplayOpen() {
  // Never closed: the connection is what keeps the server from resetting.
  static Display* held = nullptr;
  for (int attempt = 0; held == nullptr && attempt < 50; ++attempt) {
    held = XOpenDisplay(nullptr);
    if (held == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return held != nullptr;
}

}  // namespace hosttest
