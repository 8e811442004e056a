// The Windows side of the server link, for test programs under Wine: the
// Linux build's imserver runs natively, started through the Linux shell (see
// server_link.h). Its folder lies under the Linux /tmp, which Wine shows as
// drive Z:, so both sides name the same files.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "testing/server_link.h"

namespace lumora::testing {

namespace {

// Wine maps the Linux root to this drive.
constexpr const char kLinuxRootDrive[] = "Z:";
constexpr const char kLinuxShell[] = "Z:\\bin\\sh";
constexpr const char kLinuxTemp[] = "/tmp";
constexpr int kFolderAttempts = 16;
constexpr int kPollMs = 10;
// A test that dies leaves no one to stop its server: the shell ends it after
// this long whatever happens.
constexpr int kLifetimeLimitS = 900;
// After "quit" has not ended it: a terminate, then a kill.
constexpr int kTerminateGraceMs = 2000;

// A Linux path in single quotes for the shell.
std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool ReadFileText(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

bool WriteFileText(const std::string& path, const std::string& text,
                   std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(path, std::ios::binary | std::ios::out | mode);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Runs a Linux program through the shell and does not wait: Wine returns no
// usable handle for it.
bool RunLinux(const std::string& script_path) {
  std::string command_line = std::string(kLinuxShell) + " " + script_path;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return false;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

class ShellLink final : public ServerLink {
 public:
  explicit ShellLink(std::string native_dir) : native_dir_(std::move(native_dir)) {
    local_dir_ = kLinuxRootDrive + native_dir_;
  }
  ~ShellLink() override {
    if (started_ && !Ended()) Finish(0);
    // Until the shell has ended, its FIFO is still there to block on.
    if (started_ && !Ended()) return;
    std::error_code ec;
    std::filesystem::remove_all(local_dir_, ec);
  }
  std::string local(const std::string& name) const { return local_dir_ + "/" + name; }
  std::string native(const std::string& name) const { return native_dir_ + "/" + name; }

  bool Launch(const std::string& binary, const std::vector<std::string>& args,
              const std::string& users_json, std::string* error) {
    if (!WriteFileText(local("users.json"), users_json) || !WriteFileText(local("cmd"), "")) {
      *error = "cannot write the server's files under " + local_dir_;
      return false;
    }
    // The server reads a FIFO that tail fills from "cmd" as lines are
    // appended; tail ends with the server.
    std::string server = "timeout " + std::to_string(kLifetimeLimitS) + " " + ShellQuoted(binary);
    for (const std::string& a : args) server += " " + ShellQuoted(a);
    server += " --users " + ShellQuoted(native("users.json"));
    const std::string script = "cd " + ShellQuoted(native_dir_) + " || exit 1\n" +
                               "exec </dev/null >/dev/null 2>shell.err\n"
                               "mkfifo in || { echo 127 >status; exit 1; }\n" +
                               server +
                               " <in >out 2>err &\n"
                               "server=$!\n"
                               "echo $server >pid\n"
                               "tail -n +1 -s 0.2 -f --pid=$server cmd >in &\n"
                               "wait $server\n"
                               "code=$?\n"
                               // Wine's file calls block on a FIFO: it goes
                               // before the end is announced.
                               "rm -f in\n"
                               "echo $code >status.part && mv status.part status\n";
    if (!WriteFileText(local("run.sh"), script)) {
      *error = "cannot write " + local("run.sh");
      return false;
    }
    if (!RunLinux(native("run.sh"))) {
      *error = std::string("cannot start ") + kLinuxShell + " (is this Wine with drive Z:?)";
      return false;
    }
    started_ = true;
    return true;
  }

  bool WriteLine(const std::string& line) override {
    return !Ended() && WriteFileText(local("cmd"), line + "\n", std::ios::app);
  }

  bool ReadLine(std::string* line, int timeout_ms) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // The end is looked at first so that output written before it is
      // still read in full below.
      const bool ended = Ended();
      std::string out;
      ReadFileText(local("out"), &out);
      const std::size_t nl = out.find('\n', read_);
      if (nl != std::string::npos) {
        *line = out.substr(read_, nl - read_);
        read_ = nl + 1;
        return true;
      }
      if (ended || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
  }

  int Finish(int timeout_ms) override {
    if (WaitEnded(timeout_ms)) return Status();
    Signal("TERM");
    if (!WaitEnded(kTerminateGraceMs)) {
      Signal("KILL");
      WaitEnded(kTerminateGraceMs);
    }
    return -1;
  }

  long pid() const override {
    std::string text;
    return ReadFileText(local("pid"), &text) ? std::atol(text.c_str()) : -1;
  }

  // What the server and the shell said on standard error, for start failures.
  std::string Diagnostics() const override {
    std::string err, shell;
    ReadFileText(local("err"), &err);
    ReadFileText(local("shell.err"), &shell);
    return err + shell;
  }
  bool Ended() const { return std::filesystem::exists(local("status")); }

 private:
  bool WaitEnded(int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!Ended()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return true;
  }
  int Status() const {
    std::string text;
    return ReadFileText(local("status"), &text) ? std::atoi(text.c_str()) : -1;
  }
  // The timeout wrapper passes the signal on to the server.
  void Signal(const std::string& name) {
    const long server = pid();
    if (server <= 0) return;
    const std::string script = "kill." + name + ".sh";
    if (WriteFileText(local(script), "kill -" + name + " " + std::to_string(server) + "\n"))
      RunLinux(native(script));
  }

  std::string native_dir_;
  std::string local_dir_;
  std::size_t read_ = 0;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<ServerLink> StartServerLink(const std::string& binary,
                                            const std::vector<std::string>& args,
                                            const std::string& users_json, std::string* error) {
  if (binary.empty() || binary[0] != '/') {
    *error = "the native imserver must be given as an absolute Linux path, not '" + binary + "'";
    return nullptr;
  }
  if (!std::filesystem::exists(kLinuxRootDrive + binary)) {
    *error = "native imserver not found at " + binary +
             ": build it with the dev preset first (cmake --build --preset dev --target "
             "imserver) or point LUMORA_NATIVE_IMSERVER (configure) or IMSERVER_BINARY (run "
             "time) at one";
    return nullptr;
  }
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int i = 0; i < kFolderAttempts; ++i) {
    const std::string native_dir =
        std::string(kLinuxTemp) + "/imserver_win_" + std::to_string(random() % 1000000000);
    std::error_code ec;
    if (!std::filesystem::create_directory(kLinuxRootDrive + native_dir, ec)) continue;
    auto link = std::make_unique<ShellLink>(native_dir);
    if (!link->Launch(binary, args, users_json, error)) return nullptr;
    return link;
  }
  *error = std::string("cannot make a folder under ") + kLinuxRootDrive + kLinuxTemp;
  return nullptr;
}

}  // namespace lumora::testing
