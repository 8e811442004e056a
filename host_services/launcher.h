// Handing a file to the system to run, detached from this process.
#pragma once

#include <string>

#include "base/error.h"

namespace deskhost::host_services {

// Starts the program `path` so that it outlives this process. A path that
// names no existing file is refused before anything starts. Linux: runs it
// when it is an executable file, otherwise hands it to the desktop's opener,
// sharing none of this process's standard streams; it has started once the
// program (or the opener) has been exec'd, and a failed exec is an error.
// Windows: asks the shell to run it with elevation (the "runas" verb,
// normal window, no parameters or working folder), which is what an
// installer needs; a declined elevation is an error. Returns once the
// program has been started (its own outcome is not awaited). Any thread.
Status LaunchDetached(const std::string& path);

}  // namespace deskhost::host_services
