// The system's temporary folder.
#pragma once

#include <string>

namespace deskhost::host_services {

// Linux: $TMPDIR when set and not empty, else /tmp. Windows: the system's
// temporary folder (TMP, TEMP, then the user's profile), without a trailing
// separator. Read from the environment on every call. Any thread.
std::string TempFolder();

}  // namespace deskhost::host_services
