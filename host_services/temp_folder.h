// The system's temporary folder.
#pragma once

#include <string>

namespace deskhost::host_services {

// Linux: $TMPDIR when set and not empty, else /tmp. Read from the
// environment on every call. Any thread.
std::string TempFolder();

}  // namespace deskhost::host_services
