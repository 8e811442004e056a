// Events that could not be sent, kept on disk one JSON object per line.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace deskhost::host_services {

// Appends each event as one line, creating the folder and file as needed.
// Callers serialise appends to one path (the crash client's worker does).
Status AppendToSpool(const std::string& path, const std::vector<std::string>& events);

}  // namespace deskhost::host_services
