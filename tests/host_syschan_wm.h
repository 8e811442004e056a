#pragma once
// What a window manager does to a window's ICCCM state; the test display
// runs no window manager.

namespace hosttest {

inline constexpr long kIconicState = 3;
inline constexpr long kNormalState = 1;

// Sets WM_STATE of `window` to `state`. False when the display cannot be
// opened.
bool SetWmState(unsigned long window, long state);

}  // namespace hosttest
