// Environment variables. One header for every platform; the sides live in
// os_env_posix.cpp and os_env_win.cpp. Reading is thread-safe as long as nobody writes at the
// same time; SetEnv/UnsetEnv are for start-up and tests.
#pragma once

#include <optional>
#include <string>

namespace VeskCloud::os {

// The variable's value, or nothing when it is not set.
std::optional<std::string> GetEnv(const std::string& name);

// The value when set and non-empty, else `fallback`.
std::string GetEnvOr(const std::string& name, const std::string& fallback);

int SetEnv(const std::string& name, const std::string& value);
int UnsetEnv(const std::string& name);

}  // namespace VeskCloud::os
