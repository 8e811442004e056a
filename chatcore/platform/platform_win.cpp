// Windows side of the desktop platform object: its root folder.
#include "chatcore/platform/platform.h"

namespace VeskIM {

Platform_Windows::Platform_Windows() : DesktopPlatform('\\') {}

std::string Platform_Windows::rootFolderFromEnvironment() {
  return WindowsDataRoot() + "\\" + "VeskCloud" + "\\";
}

}  // namespace VeskIM
