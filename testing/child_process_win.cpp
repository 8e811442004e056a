// The Windows side of the child process helper: CreateProcess with two
// anonymous pipes.
#include <windows.h>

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
};

ChildProcess::ChildProcess() : handles_(std::make_unique<Handles>()) {}

ChildProcess::~ChildProcess() {
  CloseInput();
  if (handles_->process != nullptr) Wait(kExitGraceMs);
  if (handles_->output != nullptr) CloseHandle(handles_->output);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const EnvOverrides& env,
                         std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (argv.empty()) return fail("no program");
  if (handles_->process != nullptr) return fail("already started");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0)) return fail("CreatePipe failed");
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) {
    CloseHandle(in_read);
    CloseHandle(in_write);
    return fail("CreatePipe failed");
  }
  // Only the child's ends are inherited.
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

  std::string command_line;
  for (const std::string& a : argv) command_line += (command_line.empty() ? "" : " ") + Quoted(a);
  std::string environment = EnvironmentBlock(env);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  const BOOL ok = CreateProcessA(argv[0].c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                                 environment.data(), nullptr, &startup, &info);
  const DWORD start_error = GetLastError();
  CloseHandle(in_read);
  CloseHandle(out_write);
  if (!ok) {
    CloseHandle(in_write);
    CloseHandle(out_read);
    return fail(argv[0] + ": CreateProcess failed with error " + std::to_string(start_error));
  }
  CloseHandle(info.hThread);
  handles_->process = info.hProcess;
  handles_->pid = info.dwProcessId;
  handles_->input = in_write;
  handles_->output = out_read;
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
      return false;  // the child's end is closed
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

int ChildProcess::Wait(int timeout_ms) {
  if (handles_->process == nullptr) return -1;
  if (WaitForSingleObject(handles_->process, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) {
    Kill();
    return -1;
  }
  DWORD code = 0;
  const bool got = GetExitCodeProcess(handles_->process, &code);
  CloseHandle(handles_->process);
  handles_->process = nullptr;
  return got ? static_cast<int>(code) : -1;
}

void ChildProcess::Kill() {
  if (handles_->process == nullptr) return;
  TerminateProcess(handles_->process, kKilledExitCode);
  WaitForSingleObject(handles_->process, INFINITE);
  CloseHandle(handles_->process);
  handles_->process = nullptr;
}

std::string SelfPath() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}

}  // namespace lumora::testing
