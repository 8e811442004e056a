// Handing a file to the system to run, detached from this process.
#pragma once

#include <string>

#include "base/error.h"

namespace deskhost::host_services {

// Runs `path` when it is an executable file, otherwise hands it to the
// desktop's opener; the started program outlives this process and shares
// none of its standard streams. Returns once the program has been started
// (its own outcome is not awaited). Any thread.
Status LaunchDetached(const std::string& path);

}  // namespace deskhost::host_services
