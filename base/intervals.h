// Every interval of the host's loop machinery, in one place.
//
// Tests shorten them with SetTimeScaleForTesting instead of sleeping; the
// production code never changes the scale, so it is exactly 1.
#pragma once

#include <chrono>

namespace deskhost::internal {

// Longest sleep of the main loop between two looks at the engine's tasks.
inline constexpr std::chrono::milliseconds kPlatformMessageRefreshRate{25};

// Quiet time after the last window move before the metrics are refreshed.
inline constexpr std::chrono::milliseconds kWindowMoveDebounceInterval{50};

// Longest wait, as the run ends, for channel handlers still running; one
// stuck in a library must not keep the closed window's process alive.
inline constexpr std::chrono::milliseconds kChannelTaskCloseTimeout{5000};

// `interval` multiplied by the current time scale. Any thread.
std::chrono::nanoseconds Scaled(std::chrono::nanoseconds interval);

// Test-only: multiplies every scaled interval by `factor` (> 0). Set it
// before creating the objects that read it; they read it once, at creation.
void SetTimeScaleForTesting(double factor);

}  // namespace deskhost::internal
