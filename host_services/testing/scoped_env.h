// Sets environment variables for a test and restores them afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace deskhost::host_services::testing {

// Restores the environment variables a test changes.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::string> names) : names_(std::move(names)) {
    for (auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~ScopedEnv() {
    for (size_t i = 0; i < names_.size(); ++i) {
      Set(names_[i].c_str(), saved_[i] ? saved_[i]->c_str() : nullptr);
    }
  }
  // Sets `name` to `value`, or removes it when `value` is null. On Windows
  // an empty value removes the variable too (the system keeps no empty ones).
  static void Set(const char* name, const char* value) {
#if defined(_WIN32)
    ::_putenv_s(name, value != nullptr ? value : "");
#else
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
#endif
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace deskhost::host_services::testing
