// Where the running program lives. The OS-specific lookup is in
// executable_path_<os>.cpp.
#pragma once

#include <string>

#include "base/error.h"

namespace deskhost::internal {

// Path of the running executable as the OS reports it. Any thread.
Result<std::string> ExecutablePath();

// `path` with every symbolic link resolved; the target must exist. Any thread.
Result<std::string> EvalSymlinks(const std::string& path);

// ExecutablePath with its links resolved, computed on the first successful
// call and reused for the rest of the process. Any thread.
Result<std::string> ResolvedExecutablePath();

// Folder of ResolvedExecutablePath, without a trailing separator. Any thread.
Result<std::string> ExecutableDir();

}  // namespace deskhost::internal
