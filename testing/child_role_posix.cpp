// POSIX side of child_process.h: fork, a pipe for steps, SIGKILL.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>

#include "testing/child_role.h"

namespace lumora::testing {

namespace {
// Stays -1 in the test program and is set only in the forked child, so its sign is how
// IsChildProcess and ReportStep tell the two apart.
int g_step_fd = -1;  // the child's end of the step pipe
}  // namespace

struct ChildRole::Process {
  pid_t pid = -1;
  int steps_fd = -1;
  // Once set, steps_fd is closed and the system may give the pid to another process, so it must
  // not be signalled again.
  bool reaped = false;
};

ChildRole::ChildRole(std::string name, Body body)
    : name_(std::move(name)), body_(std::move(body)) {}

ChildRole::~ChildRole() {
  if (child_ && !child_->reaped) KillAndWait();
}

bool ChildRole::Start(const ChildArgs& args) {
  if (child_ && !child_->reaped) return false;
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
#ifdef __linux__
    // The child never outlives a test program that died.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    ::close(fds[0]);
    g_step_fd = fds[1];
    // The body runs in a copy of the parent's memory as it was at the fork. ExitChild then keeps
    // the child from returning into the rest of the test.
    body_(args);
    ExitChild(0);
  }
  ::close(fds[1]);
  // With the parent's copy of the write end closed, the child's end of life can show up as end of
  // file in WaitForSteps.
  child_ = std::make_unique<Process>();
  child_->pid = pid;
  child_->steps_fd = fds[0];
  steps_seen_ = 0;
  return true;
}

// The count is a total since Start: after WaitForSteps(2), WaitForSteps(5) reads three more. It
// never reads beyond the total, so later steps stay in the pipe.
bool ChildRole::WaitForSteps(int count) {
  if (!child_) return false;
  char buf[64];
  while (steps_seen_ < count) {
    const int want = count - steps_seen_ < static_cast<int>(sizeof buf)
                         ? count - steps_seen_
                         : static_cast<int>(sizeof buf);
    const ssize_t n = ::read(child_->steps_fd, buf, static_cast<size_t>(want));
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file: the child ended before it reported enough steps.
    if (n <= 0) return false;
    steps_seen_ += static_cast<int>(n);
  }
  return true;
}

ChildEnd ChildRole::Wait() {
  ChildEnd end;
  if (!child_ || child_->reaped) return end;
  int status = 0;
  while (::waitpid(child_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  child_->reaped = true;
  ::close(child_->steps_fd);
  if (WIFSIGNALED(status)) {
    end.killed = WTERMSIG(status) == SIGKILL;
    // The shell's convention: SIGKILL is 9, so a killed child gives 137.
    end.exit_code = 128 + WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    end.exit_code = WEXITSTATUS(status);
  }
  return end;
}

ChildEnd ChildRole::KillAndWait() {
  if (!child_ || child_->reaped) return ChildEnd{};
  ::kill(child_->pid, SIGKILL);
  return Wait();
}

bool IsChildProcess() { return g_step_fd >= 0; }

bool ReportStep() {
  const char tick = 1;
  return g_step_fd >= 0 && ::write(g_step_fd, &tick, 1) == 1;
}

// _exit skips exit handlers and stdio flushing, so output the parent had buffered at the fork is
// not written twice.
void ExitChild(int code) { ::_exit(code); }

void KillCurrentProcess() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

}  // namespace lumora::testing
