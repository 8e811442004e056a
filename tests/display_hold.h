#pragma once
// One connection to the test's X display, held for as long as the object
// lives. An X server resets when its last client leaves, and a program
// started during the reset cannot open the display; tests that start the
// program many times back to back would meet that moment now and then.
// (Kept apart from the tests: Xlib's macros clash with GoogleTest's names.)

namespace hosttest {

class DisplayHold {
 public:
  DisplayHold();
  ~DisplayHold();
  DisplayHold(const DisplayHold&) = delete;
  DisplayHold& operator=(const DisplayHold&) = delete;
  // False when the display could not be opened.
  bool ok() const { return display_ != nullptr; }

 private:
  void* display_;
};

}  // namespace hosttest
