// POSIX side of the desktop platform object: its root folder.
#include "chatcore/platform/platform.h"

namespace VeskIM {

Platform_Posix::Platform_Posix() : DesktopPlatform('/') {}

std::string Platform_Posix::rootFolderFromEnvironment() {
  std::string root = DataRoot();
  if (root.back() != '/') root += '/';
  return root + "VeskCloud/";
}

}  // namespace VeskIM
