// Test helpers that every system serves the same way: a fresh folder under
// the system's temporary folder, and environment variables restored at the
// end of a test. Owned and used by one test thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "chatcore/platform/os_env.h"
#include "chatcore/platform/os_file.h"

namespace VeskCloud::testing {

// A new, empty folder removed with everything in it at destruction. `path()`
// has no trailing separator and uses the system's own separators.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "chatcore_test") {
    namespace fs = std::filesystem;
    static std::atomic<unsigned> counter{0};
    std::random_device seed;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path candidate = base / (prefix + "_" + std::to_string(seed()) + "_" +
                                         std::to_string(counter.fetch_add(1)));
      std::error_code ec;
      if (fs::create_directory(candidate, ec)) {
        path_ = candidate.string();
        return;
      }
    }
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // `path()` with the system's separator appended, as data folders are given.
  std::string folder() const { return path_ + os::kPathSeparator; }
  bool valid() const { return !path_.empty(); }

 private:
  std::string path_;
};

// Sets environment variables for one scope and restores what was there.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        os::SetEnv(it->first, *it->second);
      else
        os::UnsetEnv(it->first);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // A null value removes the variable.
  void Set(const std::string& name, const char* value) {
    saved_.emplace_back(name, os::GetEnv(name));
    if (value)
      os::SetEnv(name, value);
    else
      os::UnsetEnv(name);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace VeskCloud::testing
