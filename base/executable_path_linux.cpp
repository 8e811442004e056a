/*
 * Finds the running program through /proc and resolves links with realpath.
 */
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/executable_path.h"

namespace deskhost::internal {

Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    // readlink cuts a long path without an error, so a completely filled buffer may hold only part
    // of it; the loop then doubles the buffer and reads again.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> EvalSymlinks(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Error("lstat " + path + ": " + std::strerror(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace deskhost::internal
