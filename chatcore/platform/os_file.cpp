// The parts of os_file.h that are the same on every system.
#include "chatcore/platform/os_file.h"

namespace VeskCloud::os {

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  char last = folder.back();
  if (last == '/' || last == '\\') return folder + name;
  return folder + kPathSeparator + name;
}

}  // namespace VeskCloud::os
