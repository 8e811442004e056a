#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform.h"

namespace standin::testing {

bool ExportedNames(const std::string& path, std::set<std::string>* names, std::string* error) {
  FILE* p = ::popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
  if (p == nullptr) {
    *error = "cannot run nm";
    return false;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::stringstream in(line);
    std::string address, kind, name;
    if (in >> address >> kind >> name) names->insert(name);
  }
  if (::pclose(p) != 0) {
    *error = "nm failed on " + path;
    return false;
  }
  return true;
}

void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void UnsetEnv(const char* name) { ::unsetenv(name); }

long ProcessId() { return static_cast<long>(::getpid()); }

}  // namespace standin::testing
