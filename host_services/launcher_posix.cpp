#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host_services/launcher.h"

namespace deskhost::host_services {
namespace {

// The desktop's opener for files that are not programs.
constexpr const char* kDesktopOpener = "xdg-open";
// Exit status of the intermediate child when the second fork fails.
constexpr int kForkFailed = 127;

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Status LaunchDetached(const std::string& path) {
  const bool direct = IsExecutableFile(path);
  // Arguments are prepared before forking: only async-signal-safe calls may
  // follow fork in a threaded process.
  const char* argv_direct[] = {path.c_str(), nullptr};
  const char* argv_opener[] = {kDesktopOpener, path.c_str(), nullptr};
  char* const* argv = const_cast<char* const*>(direct ? argv_direct : argv_opener);

  // Double fork: the grandchild is adopted by init, so it is never left a
  // zombie of ours and survives our exit.
  const pid_t child = ::fork();
  if (child < 0) return Error(std::string("launch ") + path + ": " + std::strerror(errno));
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) ::_exit(kForkFailed);
    if (grandchild > 0) ::_exit(0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
    }
    if (direct) {
      ::execv(argv[0], argv);
    } else {
      ::execvp(argv[0], argv);
    }
    ::_exit(kForkFailed);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error("launch " + path + ": could not start a process");
  }
  return Ok();
}

}  // namespace deskhost::host_services
