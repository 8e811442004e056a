#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host_services/system_version.h"

namespace deskhost::host_services {

Result<SystemVersion> ParseReleaseNumbers(const std::string& release) {
  int numbers[3] = {0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= release.size() || release[pos] != '.') {
        return Error("system version: not three numbers in \"" + release + "\"");
      }
      ++pos;
    }
    const size_t start = pos;
    long value = 0;
    while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9' && pos - start < 9) {
      value = value * 10 + (release[pos] - '0');
      ++pos;
    }
    if (pos == start) return Error("system version: not three numbers in \"" + release + "\"");
    numbers[i] = static_cast<int>(value);
  }
  return SystemVersion{numbers[0], numbers[1], numbers[2]};
}

Result<SystemVersion> ReadSystemVersion() {
  utsname u{};
  if (uname(&u) != 0) return Error(std::string("uname: ") + std::strerror(errno));
  return ParseReleaseNumbers(u.release);
}

}  // namespace deskhost::host_services
