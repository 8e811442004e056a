/*
 * Asks uname for the kernel release and passes it to ParseReleaseNumbers, whose error goes to the
 * caller unchanged.
 */
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host_services/system_version.h"

namespace deskhost::host_services {

Result<SystemVersion> ReadSystemVersion() {
  utsname u{};
  if (uname(&u) != 0) return Error(std::string("uname: ") + std::strerror(errno));
  return ParseReleaseNumbers(u.release);
}

}  // namespace deskhost::host_services
