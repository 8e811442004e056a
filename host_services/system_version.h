// The operating system's version as three numbers.
#pragma once

#include "base/error.h"

namespace deskhost::host_services {

struct SystemVersion {
  int major = 0;
  int minor = 0;
  int build = 0;
};

// Linux: the kernel release's leading three numbers ("6.1.0-18-amd64" ->
// 6, 1, 0). An error when the release cannot be read or has fewer numbers.
// Any thread.
Result<SystemVersion> ReadSystemVersion();

// The three leading dot-separated numbers of `release`; exposed for tests.
Result<SystemVersion> ParseReleaseNumbers(const std::string& release);

}  // namespace deskhost::host_services
