// POSIX side of the desktop platform object: its root folder.
#include "chatcore/platform/platform.h"

namespace VeskIM {

PosixPlatform::PosixPlatform() : DesktopPlatform('/') {}

std::string PosixPlatform::rootFolderFromEnvironment() {
  std::string root = DataRoot();
  if (root.back() != '/') root += '/';
  return root + "VeskCloud/";
}

}  // namespace VeskIM
