// The Windows side of the child process helper: CreateProcess with two
// anonymous pipes, and a job object for a child that dies with the test.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "testing/child_process.h"

namespace lumora::testing {

namespace {

constexpr int kExitGraceMs = 5000;
constexpr int kReadPollMs = 5;
// The exit status a killed child reports.
constexpr UINT kKilledExitCode = 137;

// One argument quoted so the child's runtime splits it back unchanged:
// backslashes count only before a quote.
std::string Quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"')
      out.append(backslashes * 2 + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// The test's environment with the overrides, as the block CreateProcess
// takes. Names compare without case, as Windows does.
std::string EnvironmentBlock(const EnvOverrides& overrides) {
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  std::map<std::string, std::string> vars;  // upper-case name -> "Name=value"
  char* block = GetEnvironmentStringsA();
  for (const char* e = block; e != nullptr && *e != '\0'; e += std::strlen(e) + 1) {
    const std::string entry = e;
    // Entries of drive folders start with '='; keep them as they are.
    const std::size_t eq = entry.find('=', 1);
    if (eq != std::string::npos) vars[upper(entry.substr(0, eq))] = entry;
  }
  if (block != nullptr) FreeEnvironmentStringsA(block);
  for (const auto& [name, value] : overrides) vars[upper(name)] = name + "=" + value;
  std::string out;
  for (const auto& [key, entry] : vars) out += entry + '\0';
  return out + '\0';
}

}  // namespace

struct ChildProcess::Handles {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE input = nullptr;   // the child's stdin, our writing end
  HANDLE output = nullptr;  // the child's stdout, our reading end
  HANDLE job = nullptr;     // kills the child when the test process ends
};

namespace {

// Lets go of a child that has ended. Its job goes too: closing the last
// handle of a job kills what is in it, and nothing is left there now.
void Reaped(ChildProcess::Handles* handles) {
  CloseHandle(handles->process);
  handles->process = nullptr;
  if (handles->job != nullptr) CloseHandle(handles->job);
  handles->job = nullptr;
}

}  // namespace

ChildProcess::ChildProcess() : handles_(std::make_unique<Handles>()) {}

ChildProcess::~ChildProcess() {
  CloseInput();
  if (handles_->process != nullptr) Wait(kExitGraceMs);
  if (handles_->output != nullptr) CloseHandle(handles_->output);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const EnvOverrides& env,
                         const ChildOptions& options, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  auto fail_with_code = [&](const std::string& what) {
    return fail(what + " failed with error " + std::to_string(GetLastError()));
  };
  if (argv.empty()) return fail("no program");
  if (handles_->process != nullptr) return fail("already started");
  if (options.descriptor_3 >= 0) return fail("descriptor 3 cannot be passed to a child on Windows");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read, in_write;
  HANDLE out_read = nullptr, out_write = nullptr;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0)) return fail_with_code("CreatePipe");
  auto close_all = [&] {
    for (HANDLE h : {in_read, in_write, out_read, out_write}) {
      if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  };
  if (options.output_file.empty()) {
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) {
      const bool failed = fail_with_code("CreatePipe");
      close_all();
      return failed;
    }
  } else {
    out_write = CreateFileA(options.output_file.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out_write == INVALID_HANDLE_VALUE) {
      const bool failed = fail_with_code(options.output_file + ": CreateFile");
      close_all();
      return failed;
    }
  }
  // Only the child's ends are inherited.
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  if (out_read != nullptr) SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

  HANDLE job = nullptr;
  if (options.die_with_parent) {
    job = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job == nullptr ||
        !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      const bool failed = fail_with_code("a job object for the child");
      if (job != nullptr) CloseHandle(job);
      close_all();
      return failed;
    }
  }

  std::string command_line;
  for (const std::string& a : argv) command_line += (command_line.empty() ? "" : " ") + Quoted(a);
  std::string environment = EnvironmentBlock(env);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = options.output_file.empty() ? GetStdHandle(STD_ERROR_HANDLE) : out_write;
  PROCESS_INFORMATION info{};
  // Suspended until it is in its job, so not even its first steps escape it.
  const DWORD flags = job != nullptr ? CREATE_SUSPENDED : 0;
  const BOOL ok = CreateProcessA(
      argv[0].c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
      options.working_folder.empty() ? nullptr : options.working_folder.c_str(), &startup, &info);
  const DWORD start_error = GetLastError();
  CloseHandle(in_read);
  CloseHandle(out_write);
  in_read = out_write = nullptr;
  if (!ok) {
    if (job != nullptr) CloseHandle(job);
    close_all();
    return fail(argv[0] + ": CreateProcess failed with error " + std::to_string(start_error));
  }
  if (job != nullptr) {
    if (!AssignProcessToJobObject(job, info.hProcess)) {
      const bool failed =
          fail_with_code("tying the child to this process: AssignProcessToJobObject");
      TerminateProcess(info.hProcess, kKilledExitCode);
      WaitForSingleObject(info.hProcess, INFINITE);
      CloseHandle(info.hProcess);
      CloseHandle(info.hThread);
      CloseHandle(job);
      close_all();
      return failed;
    }
    ResumeThread(info.hThread);
  }
  CloseHandle(info.hThread);
  handles_->process = info.hProcess;
  handles_->pid = info.dwProcessId;
  handles_->input = in_write;
  handles_->output = out_read;
  handles_->job = job;
  return true;
}

bool ChildProcess::running() const { return handles_->process != nullptr; }

long ChildProcess::pid() const {
  return handles_->process != nullptr ? static_cast<long>(handles_->pid) : -1;
}

bool ChildProcess::WriteLine(const std::string& line) {
  if (handles_->input == nullptr) return false;
  const std::string text = line + "\n";
  DWORD written = 0;
  return WriteFile(handles_->input, text.data(), static_cast<DWORD>(text.size()), &written,
                   nullptr) &&
         written == text.size();
}

void ChildProcess::CloseInput() {
  if (handles_->input != nullptr) CloseHandle(handles_->input);
  handles_->input = nullptr;
}

bool ChildProcess::FillBuffer(int timeout_ms) {
  if (handles_->output == nullptr) return false;
  // Anonymous pipes cannot be waited on: look at what is there, now and then.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(handles_->output, nullptr, 0, nullptr, &available, nullptr)) {
      // The child's end is closed: nothing more will come.
      CloseHandle(handles_->output);
      handles_->output = nullptr;
      return false;
    }
    if (available > 0) {
      char chunk[4096];
      DWORD n = 0;
      const DWORD want = available < sizeof chunk ? available : DWORD{sizeof chunk};
      if (!ReadFile(handles_->output, chunk, want, &n, nullptr) || n == 0) return false;
      buffered_.append(chunk, n);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kReadPollMs));
  }
}

std::optional<int> ChildProcess::WaitForExit(int timeout_ms) {
  if (handles_->process == nullptr) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (WaitForSingleObject(handles_->process, 0) == WAIT_OBJECT_0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return std::nullopt;
    const int slice = static_cast<int>(std::min<long long>(left, kReadPollMs));
    // Reading waits the slice when there is nothing to read; once the pipe
    // has ended, the process is waited for instead.
    if (handles_->output == nullptr || !FillBuffer(slice)) {
      WaitForSingleObject(handles_->process, static_cast<DWORD>(slice));
    }
  }
  DWORD code = 0;
  const bool got = GetExitCodeProcess(handles_->process, &code);
  Reaped(handles_.get());
  return got ? static_cast<int>(code) : -1;
}

void ChildProcess::Kill() {
  if (handles_->process == nullptr) return;
  TerminateProcess(handles_->process, kKilledExitCode);
  WaitForSingleObject(handles_->process, INFINITE);
  Reaped(handles_.get());
}

std::string SelfPath() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}

}  // namespace lumora::testing
