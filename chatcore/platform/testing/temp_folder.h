// Test helpers that every system serves the same way: a fresh folder under
// the system's temporary folder (the one every layer's tests use), and
// environment variables restored at the end of a test. Owned and used by one
// test thread.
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
#include "testing/temp_folder.h"

namespace VeskCloud::testing {

using TempFolder = lumora::testing::TempFolder;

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
