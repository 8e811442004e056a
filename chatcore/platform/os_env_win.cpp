// Windows side of os_env.h: the process environment block, which a child
// process inherits. The C library's copy is kept in step for code that
// reads it with getenv (it cannot hold an empty value: such a variable is
// missing there).
#include <windows.h>

#include <cstdlib>

#include "chatcore/platform/os_env.h"

namespace VeskCloud::os {

std::optional<std::string> GetEnv(const std::string& name) {
  std::string value(256, '\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableA(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n counts the terminating zero when the buffer was short
  }
}

std::string GetEnvOr(const std::string& name, const std::string& fallback) {
  std::optional<std::string> value = GetEnv(name);
  return (value && !value->empty()) ? *value : fallback;
}

int SetEnv(const std::string& name, const std::string& value) {
  // The C library writes through to the block (and removes the variable for
  // an empty value), so the block is set last.
  ::_putenv_s(name.c_str(), value.c_str());
  if (!::SetEnvironmentVariableA(name.c_str(), value.c_str())) {
    return static_cast<int>(::GetLastError());
  }
  return 0;
}

int UnsetEnv(const std::string& name) {
  if (!::SetEnvironmentVariableA(name.c_str(), nullptr) &&
      ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return static_cast<int>(::GetLastError());
  }
  ::_putenv_s(name.c_str(), "");
  return 0;
}

}  // namespace VeskCloud::os
