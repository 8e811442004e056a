/*
 * Runs the server binary as a child process for tests and talks to it in text lines. Start writes
 * the users file, forks with one pipe to the child's stdin and one from its stdout, and waits
 * until both port lines have come. Start and Command both read through ReadLine and share
 * buffered_, so they take lines from one stream in order. Stop ends the child and clears that
 * state, which lets the same object start again.
 */
#include "tools/imserver/testing/imserver_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "chatcore/platform/os_env.h"
#include "chatcore/platform/os_file.h"
#include "chatcore/platform/os_socket.h"
#include "chatcore/platform/os_thread.h"
#include "chatcore/platform/os_time.h"

#ifndef IMSERVER_BINARY_PATH
// execv does no PATH search, so this plain name is looked up in the current directory.
#define IMSERVER_BINARY_PATH "imserver"
#endif

namespace imserver::testing {

namespace os = VeskCloud::os;

const char kDefaultUsersJson[] =
    R"({"appKey": "k1", "users": [{"token": "t-alice", "userId": "alice"},)"
    R"( {"token": "t-bob", "userId": "bob"}]})";

namespace {

bool ParsePortLine(const std::string& line, const std::string& prefix, std::uint16_t* port) {
  if (line.rfind(prefix + " ", 0) != 0) return false;
  std::size_t colon = line.rfind(':');
  if (colon == std::string::npos) return false;
  *port = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
  return *port != 0;
}

}  // namespace

ImServerProcess::~ImServerProcess() { Stop(); }

std::string ImServerProcess::DefaultBinary() {
  return os::GetEnvOr("IMSERVER_BINARY", IMSERVER_BINARY_PATH);
}

std::string ImServerProcess::navi_server() const {
  return "127.0.0.1:" + std::to_string(http_port_);
}

std::string ImServerProcess::navi_url() const { return "http://" + navi_server() + "/navi.xml"; }

bool ImServerProcess::Start(const Options& options, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    Stop(1000);
    return false;
  };
  if (pid_ > 0) return fail("already running");
  // A child that died must not take the test down when a command is written
  // to its stdin: write() then fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/imserver_usersXXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return fail("cannot make the users file");
  close(fd);
  users_path_ = tmpl;
  if (os::WriteWholeFile(users_path_, options.users_json) != 0) return fail("cannot write users");

  int in_pipe[2], out_pipe[2];
  // The copies made by dup2 do not carry O_CLOEXEC and live on after execv, while the other pipe
  // descriptors close. Otherwise the child would hold the write end of its own stdin and never see
  // it end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return fail("pipe");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return fail("pipe");
  }
  std::string binary = options.binary.empty() ? DefaultBinary() : options.binary;
  std::vector<std::string> args = {binary,        "--vmtp",  "127.0.0.1:0", "--http",
                                   "127.0.0.1:0", "--users", users_path_};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  std::vector<char*> argv;
  // The pointers lead into args, so args must not change after this.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffers copied from the
    // parent, which then sees the output end, so Start fails.
    _exit(127);
  }
  close(in_pipe[0]);
  // If the parent kept this end open, read would not report the end of output when the child dies.
  close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];

  std::uint64_t deadline = os::MonotonicMs() + static_cast<std::uint64_t>(options.start_timeout_ms);
  while (vmtp_port_ == 0 || http_port_ == 0) {
    std::uint64_t now = os::MonotonicMs();
    std::string line;
    if (now >= deadline || !ReadLine(&line, static_cast<int>(deadline - now)))
      return fail("imserver did not report its ports");
    ParsePortLine(line, "vmtp", &vmtp_port_);
    ParsePortLine(line, "http", &http_port_);
  }
  return true;
}

bool ImServerProcess::ReadLine(std::string* line, int timeout_ms) {
  std::uint64_t deadline = os::MonotonicMs() + static_cast<std::uint64_t>(timeout_ms);
  for (;;) {
    std::size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      *line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return true;
    }
    std::uint64_t now = os::MonotonicMs();
    if (stdout_fd_ < 0 || now >= deadline) return false;
    std::vector<os::PollEntry> e(1);
    e[0].socket = stdout_fd_;
    e[0].want_read = true;
    int err = 0;
    if (os::WaitReady(e, static_cast<int>(deadline - now), &err) <= 0) return false;
    char buf[4096];
    ssize_t n = read(stdout_fd_, buf, sizeof(buf));
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

// Drops lines until one answers this command: "ok " plus the same text gives true, a line starting
// with "error " plus the text gives false. On a timeout reply stays as it was.
bool ImServerProcess::Command(const std::string& line, std::string* reply, int timeout_ms) {
  if (stdin_fd_ < 0) return false;
  std::string text = line + "\n";
  if (write(stdin_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  std::uint64_t deadline = os::MonotonicMs() + static_cast<std::uint64_t>(timeout_ms);
  for (;;) {
    std::uint64_t now = os::MonotonicMs();
    std::string answer;
    if (now >= deadline || !ReadLine(&answer, static_cast<int>(deadline - now))) return false;
    bool ok = answer == "ok " + line;
    if (ok || answer.rfind("error " + line, 0) == 0) {
      if (reply) *reply = answer;
      return ok;
    }
  }
}

// Returns the child's exit code, or -1 if none was running or a signal ended it.
int ImServerProcess::Stop(int timeout_ms) {
  int status = -1;
  if (pid_ > 0) {
    if (stdin_fd_ >= 0) {
      const char quit[] = "quit\n";
      ssize_t n = write(stdin_fd_, quit, sizeof(quit) - 1);
      (void)n;
    }
    std::uint64_t deadline = os::MonotonicMs() + static_cast<std::uint64_t>(timeout_ms);
    int ws = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &ws, WNOHANG)) == 0 && os::MonotonicMs() < deadline)
      os::SleepMs(10);
    if (done == pid_) {
      status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    } else {
      kill(pid_, SIGKILL);
      waitpid(pid_, &ws, 0);
    }
    pid_ = -1;
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdin_fd_ = stdout_fd_ = -1;
  buffered_.clear();
  // Start waits while a port is 0, so old values would end its wait too early.
  vmtp_port_ = http_port_ = 0;
  if (!users_path_.empty()) os::RemoveFile(users_path_);
  users_path_.clear();
  return status;
}

}  // namespace imserver::testing
