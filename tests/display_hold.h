#pragma once
// Keeps one connection to the test's X display open for the rest of the
// process. An X server resets when its last client leaves, and a program
// started during the reset cannot open the display; tests that start the
// program many times back to back would meet that moment now and then.
// (Kept apart from the tests: Xlib's macros clash with GoogleTest's names.)
//
// Threads: the test's main thread.

namespace hosttest {

// Opens the connection on the first call, retrying for a moment while the
// server may be resetting. False when the display cannot be opened.
bool HoldDisplayOpen();

}  // namespace hosttest
