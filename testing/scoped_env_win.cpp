// The Windows side of the scoped environment: the process block, read
// there, and the C library's copy kept in step.
#include <windows.h>

#include <cstdlib>

#include "testing/scoped_env.h"

namespace lumora::testing {

std::optional<std::string> ScopedEnv::Get(const std::string& name) {
  std::string value(256, '\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableA(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) return value.substr(0, n);
    value.resize(n);  // n counts the terminating zero when the buffer was short
  }
}

void ScopedEnv::Put(const std::string& name, const char* value) {
  // The C library writes through to the block (removing the variable for an
  // empty value), so the block is set last.
  ::_putenv_s(name.c_str(), value ? value : "");
  ::SetEnvironmentVariableA(name.c_str(), value);
}

}  // namespace lumora::testing
