/*
 * Reads three dot-separated numbers from the start of a release string and ignores whatever
 * follows the third.
 */
#include "host_services/system_version.h"

namespace deskhost::host_services {
namespace {

// major, minor and build.
constexpr int kVersionNumbers = 3;
// More digits than this would not fit an int.
constexpr size_t kMaxDigits = 9;
constexpr int kDecimalBase = 10;

}  // namespace

Result<SystemVersion> ParseReleaseNumbers(const std::string& release) {
  int numbers[kVersionNumbers] = {0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < kVersionNumbers; ++i) {
    if (i > 0) {
      // A string that ends early, such as "6.1", fails here when the third number is due.
      if (pos >= release.size() || release[pos] != '.') {
        return Error("system version: not three numbers in \"" + release + "\"");
      }
      ++pos;
    }
    const size_t start = pos;
    long value = 0;
    // Nine digits give at most 999999999, which fits a 32-bit long and the int it is cast to.
    while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9' &&
           pos - start < kMaxDigits) {
      value = value * kDecimalBase + (release[pos] - '0');
      ++pos;
    }
    // No digit was taken: in "6.x.0" the second number stops at the x.
    if (pos == start) return Error("system version: not three numbers in \"" + release + "\"");
    numbers[i] = static_cast<int>(value);
  }
  return SystemVersion{numbers[0], numbers[1], numbers[2]};
}

}  // namespace deskhost::host_services
