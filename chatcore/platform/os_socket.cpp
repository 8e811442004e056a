// The parts of os_socket.h built only on the other calls of that header, the
// same on every system.
#include <vector>

#include "chatcore/platform/os_socket.h"

namespace VeskCloud::os {

int SendAll(SocketHandle s, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    int err = 0;
    long n = Send(s, p, len, &err);
    if (n < 0) {
      if (!IsWouldBlock(err)) return err;
      std::vector<PollEntry> e(1);
      e[0].socket = s;
      e[0].want_write = true;
      if (WaitReady(e, -1, &err) < 0) return err;
      continue;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace VeskCloud::os
