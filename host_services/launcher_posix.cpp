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

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status LaunchDetached(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error("launch " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error("launch " + path + ": not a file");
  const bool direct = IsExecutableFile(path);
  // Arguments are prepared before forking: only async-signal-safe calls may
  // follow fork in a threaded process.
  const char* argv_direct[] = {path.c_str(), nullptr};
  const char* argv_opener[] = {kDesktopOpener, path.c_str(), nullptr};
  char* const* argv = const_cast<char* const*>(direct ? argv_direct : argv_opener);

  // The grandchild reports a failed exec through this pipe; a successful
  // exec closes its end (close-on-exec), so the parent reads end-of-file.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error("launch " + path + ": " + std::strerror(errno));
  Fd report{ends[0]};
  Fd write_end{ends[1]};

  // Double fork: the grandchild is adopted by init, so it is never left a
  // zombie of ours and survives our exit.
  const pid_t child = ::fork();
  if (child < 0) return Error("launch " + path + ": " + std::strerror(errno));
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
    const int exec_error = errno;
    (void)!::write(ends[1], &exec_error, sizeof exec_error);
    ::_exit(kForkFailed);
  }
  ::close(write_end.fd);
  write_end.fd = -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error("launch " + path + ": could not start a process");
  }
  int exec_error = 0;
  ssize_t got;
  while ((got = ::read(report.fd, &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    return Error("launch " + path + ": " + (direct ? path : kDesktopOpener) + ": " +
                 std::strerror(exec_error));
  }
  if (got != 0) return Error("launch " + path + ": the started process reported nothing usable");
  return Ok();
}

}  // namespace deskhost::host_services
