// POSIX side of os_time.h.
#include "chatcore/platform/os_time.h"

#include <time.h>

namespace VeskCloud::os {

// Reads the POSIX clocks as whole milliseconds or seconds. MonotonicMs is unaffected by changes to
// the wall clock, and TickMs keeps its low 32 bits, so ticks wrap after about 49.7 days.
std::uint64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::uint32_t TickMs() { return static_cast<std::uint32_t>(MonotonicMs()); }

std::int64_t WallMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t WallSeconds() { return static_cast<std::int64_t>(::time(nullptr)); }

std::int64_t UtcAsLocalSeconds() {
  time_t now = ::time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  utc.tm_isdst = 0;
  // mktime reads the UTC fields as local standard time: in a UTC+2 zone the result is 7200 less
  // than WallSeconds.
  return static_cast<std::int64_t>(mktime(&utc));
}

std::tm LocalTimeNow() {
  const time_t now = ::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

}  // namespace VeskCloud::os
