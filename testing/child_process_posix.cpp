// The POSIX side of the child process helper: posix_spawn with two pipes,
// or fork and exec when the child must die with the test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include "testing/child_process.h"

extern char** environ;

namespace lumora::testing {

namespace {

constexpr int kExitGraceMs = 5000;
constexpr int kWaitPollMs = 10;
// What the child is given is first moved at or above this descriptor, so
// that placing one on 0 to 3 never overwrites another not yet placed, and
// the placed copy never keeps close-on-exec (dup2 onto itself would).
constexpr int kFirstHighFd = 10;

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// One descriptor, closed at the end of its scope unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec copy of `fd` at or above kFirstHighFd; -1 with errno set
// when there is none.
Fd HighCopy(int fd) { return Fd(fcntl(fd, F_DUPFD_CLOEXEC, kFirstHighFd)); }

bool HighPipe(Fd* read_end, Fd* write_end) {
  int raw[2];
  if (pipe2(raw, O_CLOEXEC) != 0) return false;
  Fd low_read(raw[0]), low_write(raw[1]);
  *read_end = HighCopy(low_read.get());
  *write_end = HighCopy(low_write.get());
  return read_end->valid() && write_end->valid();
}

std::vector<std::string> MergedEnvironment(const EnvOverrides& overrides) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : overrides) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// What the child does before it runs the program.
struct ChildSide {
  std::vector<std::pair<int, int>> placements;  // (our descriptor, the child's number)
  std::string working_folder;
};

// 0 or the errno of the failure.
int SpawnPlain(char** argv, char** envp, const ChildSide& side, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& [from, to] : side.placements) {
    posix_spawn_file_actions_adddup2(&actions, from, to);
  }
  if (!side.working_folder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, side.working_folder.c_str());
  }
  const int rc = posix_spawn(pid, argv[0], &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

#ifdef __linux__
// fork and exec: the parent-death signal can only be asked for by the child
// itself. Between fork and exec only async-signal-safe calls are made; a
// failure there comes back through a pipe that a successful exec closes.
int SpawnTiedToParent(char** argv, char** envp, const ChildSide& side, pid_t* pid) {
  Fd report_read, report_write;
  if (!HighPipe(&report_read, &report_write)) return errno;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return errno;
  if (child == 0) {
    int failure = 0;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      failure = errno;
    } else if (getppid() != parent) {
      failure = ESRCH;  // the test process is already gone
    }
    for (const auto& [from, to] : side.placements) {
      if (failure == 0 && dup2(from, to) < 0) failure = errno;
    }
    if (failure == 0 && !side.working_folder.empty() && chdir(side.working_folder.c_str()) != 0) {
      failure = errno;
    }
    if (failure == 0) {
      execve(argv[0], argv, envp);
      failure = errno;
    }
    [[maybe_unused]] const ssize_t reported = write(report_write.get(), &failure, sizeof failure);
    _exit(127);
  }
  report_write.Reset();
  int failure = 0;
  ssize_t n;
  do {
    n = read(report_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    waitpid(child, nullptr, 0);
    return failure != 0 ? failure : ECHILD;
  }
  *pid = child;
  return 0;
}
#endif

}  // namespace

struct ChildProcess::Handles {
  pid_t pid = -1;
  int input = -1;   // the child's stdin, our writing end
  int output = -1;  // the child's stdout, our reading end
};

ChildProcess::ChildProcess() : handles_(std::make_unique<Handles>()) {
  // A child that died must not take the test down when a line is written to
  // it: write() then fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  CloseInput();
  if (handles_->pid > 0) Wait(kExitGraceMs);
  if (handles_->output >= 0) close(handles_->output);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const EnvOverrides& env,
                         const ChildOptions& options, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (argv.empty()) return fail("no program");
  if (handles_->pid > 0) return fail("already started");
#ifndef __linux__
  if (options.die_with_parent) return fail("a child cannot be tied to its parent on this system");
#endif
  ChildSide side;
  Fd in_read, in_write, out_read, out_write;
  if (!HighPipe(&in_read, &in_write)) return fail(ErrnoText("pipe"));
  side.placements.emplace_back(in_read.get(), 0);
  if (options.output_file.empty()) {
    if (!HighPipe(&out_read, &out_write)) return fail(ErrnoText("pipe"));
    side.placements.emplace_back(out_write.get(), 1);
  } else {
    Fd file(open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.valid()) return fail(ErrnoText(options.output_file));
    out_write = HighCopy(file.get());
    if (!out_write.valid()) return fail(ErrnoText(options.output_file));
    side.placements.emplace_back(out_write.get(), 1);
    side.placements.emplace_back(out_write.get(), 2);
  }
  Fd third;
  if (options.descriptor_3 >= 0) {
    third = HighCopy(options.descriptor_3);
    if (!third.valid()) return fail(ErrnoText("descriptor 3"));
    side.placements.emplace_back(third.get(), 3);
  }
  side.working_folder = options.working_folder;

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> vars = MergedEnvironment(env);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
#ifdef __linux__
  const int rc = options.die_with_parent ? SpawnTiedToParent(args.data(), envp.data(), side, &pid)
                                         : SpawnPlain(args.data(), envp.data(), side, &pid);
#else
  const int rc = SpawnPlain(args.data(), envp.data(), side, &pid);
#endif
  if (rc != 0) return fail(argv[0] + ": " + std::strerror(rc));
  handles_->pid = pid;
  handles_->input = in_write.Release();
  handles_->output = out_read.Release();  // none when the output goes to a file
  return true;
}

bool ChildProcess::running() const { return handles_->pid > 0; }

long ChildProcess::pid() const { return handles_->pid; }

bool ChildProcess::WriteLine(const std::string& line) {
  if (handles_->input < 0) return false;
  const std::string text = line + "\n";
  return write(handles_->input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ChildProcess::CloseInput() {
  if (handles_->input >= 0) close(handles_->input);
  handles_->input = -1;
}

bool ChildProcess::FillBuffer(int timeout_ms) {
  if (handles_->output < 0) return false;
  pollfd p{handles_->output, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  char chunk[4096];
  ssize_t n;
  do {
    n = read(handles_->output, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // The end: nothing more will come, and a wait need not look again.
    close(handles_->output);
    handles_->output = -1;
    return false;
  }
  buffered_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<int> ChildProcess::WaitForExit(int timeout_ms) {
  if (handles_->pid <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(handles_->pid, &status, WNOHANG);
    if (done == handles_->pid || (done < 0 && errno != EINTR)) {
      handles_->pid = -1;
      return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return std::nullopt;
    const int slice = static_cast<int>(std::min<long long>(left, kWaitPollMs));
    if (handles_->output >= 0) {
      FillBuffer(slice);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    }
  }
}

void ChildProcess::Kill() {
  if (handles_->pid <= 0) return;
  kill(handles_->pid, SIGKILL);
  waitpid(handles_->pid, nullptr, 0);
  handles_->pid = -1;
}

std::string SelfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace lumora::testing
