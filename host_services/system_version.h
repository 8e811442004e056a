// The operating system's version as three numbers.
#pragma once

#include <string>

#include "base/error.h"

namespace deskhost::host_services {

struct SystemVersion {
  int major = 0;
  int minor = 0;
  int build = 0;
};

// Linux: the kernel release's leading three numbers ("6.1.0-18-amd64" ->
// 6, 1, 0). Windows: the system's major, minor and build numbers as the
// kernel reports them (no compatibility shim in between). An error when the
// version cannot be read. Any thread.
Result<SystemVersion> ReadSystemVersion();

// The three leading dot-separated numbers of `release`; exposed for tests.
Result<SystemVersion> ParseReleaseNumbers(const std::string& release);

}  // namespace deskhost::host_services
