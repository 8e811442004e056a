// Windows side of os_time.h: the performance counter for the monotonic
// clock, the multimedia clock for ticks, the system clock for wall time.
#include <windows.h>

#include <mmsystem.h>

#include "chatcore/platform/os_time.h"

namespace VeskCloud::os {

namespace {

// Unix epoch in 100-nanosecond intervals since 1601-01-01 (FILETIME's origin).
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;
constexpr std::uint64_t kFileTimeUnitsPerMs = 10000;

std::int64_t QpcFrequency() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  return frequency;
}

}  // namespace

std::uint64_t MonotonicMs() {
  LARGE_INTEGER counter;
  ::QueryPerformanceCounter(&counter);
  const std::int64_t f = QpcFrequency();
  const std::int64_t c = counter.QuadPart;
  // Split so the multiplication cannot overflow for long uptimes.
  return static_cast<std::uint64_t>((c / f) * 1000 + (c % f) * 1000 / f);
}

std::uint32_t TickMs() { return static_cast<std::uint32_t>(::timeGetTime()); }

std::int64_t WallMs() {
  FILETIME ft;
  ::GetSystemTimeAsFileTime(&ft);
  const std::uint64_t t = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<std::int64_t>((t - kUnixEpochAsFileTime) / kFileTimeUnitsPerMs);
}

std::int64_t WallSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t UtcAsLocalSeconds() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_s(&utc, &now);
  utc.tm_isdst = 0;
  return static_cast<std::int64_t>(std::mktime(&utc));
}

std::tm LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_s(&local, &now);
  return local;
}

}  // namespace VeskCloud::os
