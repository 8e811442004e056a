// The operating system's side of library loading; library_os_<os>.cpp.
#pragma once

#include <string>

#include "base/error.h"

namespace deskhost::host_services::os {

// `file` in `folder`, joined with this system's separator.
std::string PathInFolder(const std::string& folder, const std::string& file);

// Loads the library file `path` (a bare file name uses the system's search).
Result<void*> OpenLibrary(const std::string& path);

// The address of `name` in the library, or an error when it is missing.
Result<void*> LookUpSymbol(void* library, const std::string& name);

}  // namespace deskhost::host_services::os
