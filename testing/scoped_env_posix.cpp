// The POSIX side of the scoped environment: the C library's environment.
#include <stdlib.h>

#include "testing/scoped_env.h"

namespace lumora::testing {

std::optional<std::string> ScopedEnv::Get(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void ScopedEnv::Put(const std::string& name, const char* value) {
  if (value)
    ::setenv(name.c_str(), value, 1);
  else
    ::unsetenv(name.c_str());
}

}  // namespace lumora::testing
