// Clocks. One header for every platform; the sides live in os_time_posix.cpp
// and os_time_win.cpp. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <ctime>

namespace VeskCloud::os {

// Milliseconds of a monotonic clock with an arbitrary origin; never goes back.
std::uint64_t MonotonicMs();

// The 32-bit millisecond tick of the multimedia-timer kind (on Windows the
// multimedia clock itself, elsewhere MonotonicMs() truncated), so it wraps
// after about 49.7 days. Compare ticks by unsigned subtraction.
std::uint32_t TickMs();

// Wall clock: Unix time in milliseconds and in seconds.
std::int64_t WallMs();
std::int64_t WallSeconds();

// The current UTC calendar time broken down and converted back to seconds as
// if it were local time (gmtime then mktime). Stamps made this way differ
// from Unix time by the local zone offset but compare correctly with each
// other, which is all the caches that store them need.
std::int64_t UtcAsLocalSeconds();

// The current local calendar time.
std::tm LocalTimeNow();

}  // namespace VeskCloud::os
