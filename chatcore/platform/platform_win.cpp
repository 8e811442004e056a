// Windows side of the desktop platform object: its root folder.
#include "chatcore/platform/platform.h"

namespace VeskIM {

WindowsPlatform::WindowsPlatform() : DesktopPlatform('\\') {}

std::string WindowsPlatform::rootFolderFromEnvironment() {
  return WindowsDataRoot() + "\\" + "VeskCloud" + "\\";
}

}  // namespace VeskIM
