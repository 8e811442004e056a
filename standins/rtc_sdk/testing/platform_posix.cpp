/*
 * Serves the tests' system needs with POSIX calls: shell commands run through popen, and exported
 * names come from parsing what nm prints. The functions keep no state of their own, but
 * environment changes affect the whole process.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform.h"

namespace standin::testing {

bool ExportedNames(const std::string& path, std::set<std::string>* names, std::string* error) {
  FILE* p = ::popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
  if (p == nullptr) {
    *error = "cannot run nm";
    return false;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::stringstream in(line);
    std::string address, kind, name;
    // A line such as "0000000000001139 T createRtcEngine" yields its third field; lines with fewer
    // fields are skipped.
    if (in >> address >> kind >> name) names->insert(name);
  }
  if (::pclose(p) != 0) {
    *error = "nm failed on " + path;
    return false;
  }
  return true;
}

// ELF has no ordinals.
bool ExportOrdinal(const std::string&, const std::string&, int*) { return false; }
bool OrdinalImports(const std::string&, const std::string&, std::set<int>*) { return false; }

void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void UnsetEnv(const char* name) { ::unsetenv(name); }

long ProcessId() { return static_cast<long>(::getpid()); }

int RunCommand(const std::string& command, std::string* output) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) output->append(buffer, n);
  const int status = ::pclose(p);
  // A command that exits with 3 returns 3; one ended by a signal returns -1.
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool UnixSocketsAvailable() { return true; }

bool LeaveStaleUnixSocket(const std::string& path) {
  sockaddr_un addr{};
  // Leaves room for the closing zero byte, which the zeroed address supplies.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Binding creates the file and closing the socket does not remove it. A file already at the path
  // makes binding fail.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return bound;
}

}  // namespace standin::testing
