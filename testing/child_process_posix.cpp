// The POSIX side of the child process helper: posix_spawn with two pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "testing/child_process.h"

extern char** environ;

namespace lumora::testing {

namespace {

constexpr int kExitGraceMs = 5000;
constexpr int kWaitPollMs = 10;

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
                         std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (argv.empty()) return fail("no program");
  if (handles_->pid > 0) return fail("already started");
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> vars = MergedEnvironment(env);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return fail(argv[0] + ": " + std::strerror(rc));
  }
  handles_->pid = pid;
  handles_->input = in[1];
  handles_->output = out[0];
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
  const ssize_t n = read(handles_->output, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffered_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

int ChildProcess::Wait(int timeout_ms) {
  if (handles_->pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(handles_->pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitPollMs));
  }
  if (done != handles_->pid) {
    Kill();
    return -1;
  }
  handles_->pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
