#pragma once
// Runs the real lumora program on the stand-in engine for integration tests:
// a private copy of the dist folder per test, a fresh APPDATA, the engine's
// control socket, and the window reached through X.

#include <rapidjson/document.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/child_process.h"

namespace hosttest {

enum class Icon { kGood, kMissing, kJpeg };
enum class Assets { kPresent, kMissing };

class HostProcess {
 public:
  // Lays out the program's folder (lumora copied, so that it finds its own
  // folder there; the engine library and assets linked) with `icon`.
  explicit HostProcess(Icon icon = Icon::kGood, Assets assets = Assets::kPresent);
  // Kills the program if it still runs and removes the folder.
  ~HostProcess();

  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Starts lumora with APPDATA, LUMORA_ENGINE_CONTROL and `env` set. The
  // program is killed when this test process ends, however it ends (when the
  // calling thread ends, in fact: call it from the test's thread).
  void Start(const std::vector<std::pair<std::string, std::string>>& env = {});

  // The exit status once the program has ended, or nullopt on time-out
  // (-1 when it was killed by a signal). A program that was never started
  // records a test failure and gives nullopt, never a status.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Everything the program printed (standard output and error).
  std::string Output() const;
  // Lines of the output.
  std::vector<std::string> OutputLines() const;
  // Waits until the output contains `needle`.
  bool WaitOutput(const std::string& needle, std::chrono::milliseconds timeout) const;

  // One control command (JSON text) and its parsed answer. Connects on
  // first use, waiting for the socket to appear.
  rapidjson::Document Command(const std::string& json);
  // Transcript entries of one type, oldest first (waits for `count`).
  rapidjson::Document Entries(const std::string& type, size_t count = 1);
  // One method call from the application on `channel` (`argsJson` is JSON
  // text); the stand-in's decoded reply as compact JSON.
  std::string Send(const std::string& channel, const std::string& method,
                   const std::string& argsJson);
  // Decoded messages the host sent on `channel`, as compact JSON, after
  // waiting up to `timeout` until there are `count`.
  std::vector<std::string> SentOn(const std::string& channel, size_t count,
                                  std::chrono::milliseconds timeout);

  // The main window (visible window of the program), waiting for it.
  unsigned long WindowId();
  // Asks the window to close, as a window manager would.
  void CloseWindow();
  // The same for a window found earlier (once the program shows a second
  // one, WindowId may name either).
  void CloseWindow(unsigned long id);

  const std::filesystem::path& folder() const { return dist_; }
  const std::filesystem::path& appdata() const { return appdata_; }
  // -1 when no program runs.
  pid_t pid() const { return static_cast<pid_t>(child_.pid()); }

 private:
  std::filesystem::path root_, dist_, appdata_, socket_, output_;
  lumora::testing::ChildProcess child_;  // the program, writing into output_
  std::optional<int> exitStatus_;        // once WaitExit has seen it end
  int fd_ = -1;                          // control connection
  std::string pending_;                  // received bytes after the last full line
};

// The member `name` of `object`; when `object` is not an object or lacks the
// member, records a test failure and gives a JSON null instead of aborting
// the whole test binary.
const rapidjson::Value& Member(const rapidjson::Value& object, const char* name);

// `v` as JSON text without spaces.
std::string Compact(const rapidjson::Value& v);

// Runs a shell command with the test's display; its standard output.
std::string Shell(const std::string& command);

// Moves the X pointer far away from every test window.
void ParkPointer();

}  // namespace hosttest
