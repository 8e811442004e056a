// POSIX side of os_env.h.
#include "chatcore/platform/os_env.h"

#include <cerrno>
#include <cstdlib>

namespace VeskCloud::os {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // A variable that is set but empty gives an empty string, not nullopt.
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string GetEnvOr(const std::string& name, const std::string& fallback) {
  const char* v = std::getenv(name.c_str());
  // Here an empty value counts as unset.
  return (v && *v) ? std::string(v) : fallback;
}

int SetEnv(const std::string& name, const std::string& value) {
  // The 1 makes setenv overwrite an existing value; without it the old one would stay.
  return ::setenv(name.c_str(), value.c_str(), 1) == 0 ? 0 : errno;
}

int UnsetEnv(const std::string& name) { return ::unsetenv(name.c_str()) == 0 ? 0 : errno; }

}  // namespace VeskCloud::os
