/*
 * Returns TMPDIR as it stands, trailing slash included, or /tmp when unset or empty.
 */
#include <cstdlib>

#include "host_services/temp_folder.h"

namespace deskhost::host_services {

std::string TempFolder() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && t[0] != '\0' ? std::string(t) : std::string("/tmp");
}

}  // namespace deskhost::host_services
