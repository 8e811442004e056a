// What the child process helper does the same way on every platform.
#include <filesystem>
#include <random>

#include "tools/imserver/testing/child_process.h"

namespace imserver::testing {

namespace {

// Name clashes between parallel tests are retried with a new random part.
constexpr int kTempDirAttempts = 16;

}  // namespace

// Lines that arrive together are handed out one per call, since buffered_ is searched before more
// is read. Each FillBuffer gets the full timeout_ms, so a line coming in parts can take longer.
bool ChildProcess::ReadLine(std::string* line, int timeout_ms) {
  for (;;) {
    const std::size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      *line = buffered_.substr(0, nl);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      buffered_.erase(0, nl + 1);
      return true;
    }
    if (!FillBuffer(timeout_ms)) return false;
  }
}

int RunToEnd(const std::vector<std::string>& argv, const EnvOverrides& env, int timeout_ms,
             std::string* error) {
  ChildProcess child;
  if (!child.Start(argv, env, error)) return -1;
  child.CloseInput();
  std::string line;
  // Output is read and dropped until ReadLine fails, so a talkative child does not stall on a full
  // pipe before Wait.
  while (child.ReadLine(&line, timeout_ms)) {
  }
  return child.Wait(timeout_ms);
}

std::string MakeTempDir(const std::string& prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int i = 0; i < kTempDirAttempts; ++i) {
    const std::filesystem::path dir = base / (prefix + std::to_string(random() % 1000000000));
    // create_directory returns false for a folder that already exists, so the name belongs to the
    // caller that made it.
    if (std::filesystem::create_directory(dir, ec)) return dir.string();
  }
  return {};
}

}  // namespace imserver::testing
