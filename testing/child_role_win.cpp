// Windows side of child_process.h: this program started again for the
// current test, an inherited pipe for steps, TerminateProcess for the kill,
// and a job object so a child never outlives its test program.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "testing/child_role.h"

namespace lumora::testing {

namespace {

constexpr const char* kRoleVar = "LUMORA_TEST_CHILD_ROLE";
constexpr const char* kArgsVar = "LUMORA_TEST_CHILD_ARGS";
constexpr const char* kStepsVar = "LUMORA_TEST_CHILD_STEPS";
constexpr char kArgSeparator = '\x1f';

// The process environment itself, which a started child inherits.
std::string EnvOr(const char* name, const std::string& fallback) {
  std::string value(256, '\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
    // Zero comes back both for a missing variable and for one set empty, so both give the
    // fallback.
    if (n == 0) return fallback;
    if (n < value.size()) return value.substr(0, n);
    value.resize(n);  // n counts the terminating zero when the buffer was short
  }
}

HANDLE g_step_pipe = nullptr;  // the child's end of the step pipe
bool g_in_child = false;

// Packs the arguments into one environment value that SplitArgs undoes: "a", "", "b" has two
// separators in a row and comes back as three items. An argument must not contain the separator
// itself.
std::string JoinArgs(const ChildArgs& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += kArgSeparator;
    out += args[i];
  }
  return out;
}

ChildArgs SplitArgs(const std::string& text) {
  ChildArgs out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(kArgSeparator, from);
    // The last piece has no separator after it and runs to the end of the text, so a trailing
    // separator yields a final empty argument.
    out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

// The command line that runs only the current test of this program.
std::string CurrentTestCommandLine() {
  char exe[MAX_PATH] = {0};
  ::GetModuleFileNameA(nullptr, exe, sizeof exe);
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test the filter is "-*", which excludes every test, so the started program
  // runs none.
  std::string filter = info ? std::string(info->test_suite_name()) + "." + info->name() : "-*";
  return "\"" + std::string(exe) + "\" --gtest_filter=" + filter;
}

}  // namespace

struct ChildRole::Process {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE steps = nullptr;  // the parent's end of the step pipe
  bool reaped = false;
};

// The child's entry point. The started program runs the same test from its beginning, so test code
// placed before this constructor runs in the child as well. When the role variable matches, the
// body runs here and the process ends; a ChildRole with another name is built as usual and the
// test goes on towards the right one.
ChildRole::ChildRole(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {
  // The role variable is still set while the body runs, so g_in_child is what stops a ChildRole of
  // the same name built inside the body from starting the body again.
  if (g_in_child || EnvOr(kRoleVar, "") != name_) return;
  g_in_child = true;
  // An inherited handle has the same value in the child as in the parent, so its number can travel
  // as decimal text.
  g_step_pipe = reinterpret_cast<HANDLE>(
      static_cast<std::uintptr_t>(std::strtoull(EnvOr(kStepsVar, "0").c_str(), nullptr, 10)));
  body_(SplitArgs(EnvOr(kArgsVar, "")));
  ExitChild(0);
}

ChildRole::~ChildRole() {
  if (child_ && !child_->reaped) KillAndWait();
}

bool ChildRole::Start(const ChildArgs& args) {
  if (child_ && !child_->reaped) return false;
  // Makes both pipe ends inheritable. The call after CreatePipe takes that back for the read end,
  // which belongs to the parent alone.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return false;
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  // The child's own test output would only clutter the parent's.
  HANDLE null_out = ::CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr);

  ::SetEnvironmentVariableA(kRoleVar, name_.c_str());
  ::SetEnvironmentVariableA(kArgsVar, JoinArgs(args).c_str());
  ::SetEnvironmentVariableA(kStepsVar,
                            std::to_string(reinterpret_cast<std::uintptr_t>(write_end)).c_str());
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_out;
  startup.hStdOutput = null_out;
  // Standard error is passed through, so what the child says there can still be seen.
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  std::string command = CurrentTestCommandLine();
  // The child gets a copy of this process's environment, which is why the variables are set here
  // first and removed straight afterwards: left in place, the role would make IsChildProcess true
  // in the parent. The child starts suspended so that it runs none of its code before it has been
  // put into the job.
  const BOOL started = ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE,
                                        CREATE_SUSPENDED, nullptr, nullptr, &startup, &info);
  ::SetEnvironmentVariableA(kRoleVar, nullptr);
  ::SetEnvironmentVariableA(kArgsVar, nullptr);
  ::SetEnvironmentVariableA(kStepsVar, nullptr);
  ::CloseHandle(write_end);
  if (null_out != INVALID_HANDLE_VALUE) ::CloseHandle(null_out);
  if (!started) {
    ::CloseHandle(read_end);
    return false;
  }

  // Best effort: where jobs are not available the child is still killed by
  // KillAndWait and the destructor.
  HANDLE job = ::CreateJobObjectA(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Closing the last handle to the job kills what is in it, and Windows closes the handles of a
    // process that dies. The job handle must therefore stay open for as long as the child may run.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    ::AssignProcessToJobObject(job, info.hProcess);
  }
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);

  // The parent's write end is closed by now. If it were open, ReadFile in WaitForSteps would go on
  // waiting after the child had ended.
  child_ = std::make_unique<Process>();
  child_->process = info.hProcess;
  child_->job = job;
  child_->steps = read_end;
  steps_seen_ = 0;
  return true;
}

// Counts bytes, one for each step, against a total since Start. With 70 steps missing, the first
// read asks for 64 at most and the loop fetches the rest.
bool ChildRole::WaitForSteps(int count) {
  if (!child_) return false;
  char buf[64];
  while (steps_seen_ < count) {
    const DWORD want = count - steps_seen_ < static_cast<int>(sizeof buf)
                           ? static_cast<DWORD>(count - steps_seen_)
                           : static_cast<DWORD>(sizeof buf);
    DWORD n = 0;
    // ReadFile fails once the child has ended and the pipe is empty, so a child that stops early
    // gives false instead of a hang.
    if (!::ReadFile(child_->steps, buf, want, &n, nullptr) || n == 0) return false;
    steps_seen_ += static_cast<int>(n);
  }
  return true;
}

ChildEnd ChildRole::Wait() {
  ChildEnd end;
  if (!child_ || child_->reaped) return end;
  ::WaitForSingleObject(child_->process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(child_->process, &code);
  // There is no signal to ask about here. KillAndWait and KillCurrentProcess both end the child
  // with kKilledExitCode, so a body must not use that code for an ordinary exit.
  end.killed = code == static_cast<DWORD>(kKilledExitCode);
  end.exit_code = static_cast<int>(code);
  ::CloseHandle(child_->process);
  ::CloseHandle(child_->steps);
  // Comes after the wait, since closing the job earlier would kill a child that was still at work.
  if (child_->job) ::CloseHandle(child_->job);
  child_->reaped = true;
  return end;
}

ChildEnd ChildRole::KillAndWait() {
  if (!child_ || child_->reaped) return ChildEnd{};
  ::TerminateProcess(child_->process, static_cast<UINT>(kKilledExitCode));
  // TerminateProcess only begins the end, and Wait sees it through. A child that had already ended
  // keeps its own exit code and is not reported as killed.
  return Wait();
}

// The variable covers the time before the matching constructor is reached, when g_in_child is
// still false but the program already runs as a child.
bool IsChildProcess() { return g_in_child || !EnvOr(kRoleVar, "").empty(); }

bool ReportStep() {
  const char tick = 1;
  DWORD written = 0;
  return g_step_pipe && ::WriteFile(g_step_pipe, &tick, 1, &written, nullptr) && written == 1;
}

void ExitChild(int code) {
  // TerminateProcess skips exit handlers and the C library's own flush, so buffered output would
  // be lost without this.
  std::fflush(nullptr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) ::Sleep(INFINITE);
}

void KillCurrentProcess() {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(kKilledExitCode));
  // Keeps the function from ever returning to its caller. Nothing is flushed before the kill,
  // unlike in ExitChild.
  for (;;) ::Sleep(INFINITE);
}

}  // namespace lumora::testing
