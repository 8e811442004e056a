// Environment variables changed for one scope of a test and put back as they
// were at its end. Owned and used by one test thread; nothing else may read
// or write the environment meanwhile. One header for every platform; the
// sides live in scoped_env_posix.cpp and scoped_env_win.cpp.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace lumora::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) Put(name, value ? value->c_str() : nullptr);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value` until the end of the scope; a null value removes
  // the variable. The first change of each name saves what was there.
  //
  // Windows keeps two copies of the environment: the process block (what
  // GetEnvironmentVariable reads and a child inherits) and the C library's
  // (what getenv reads). Both are set; the C library's cannot hold an empty
  // value, so there an empty variable is missing while the block holds it.
  void Set(const std::string& name, const char* value) {
    saved_.try_emplace(name, Get(name));
    Put(name, value);
  }
  void Set(const std::string& name, const std::string& value) { Set(name, value.c_str()); }

 private:
  // The platform's side: the value (empty when set empty), nothing when the
  // variable is missing; and setting or removing it.
  static std::optional<std::string> Get(const std::string& name);
  static void Put(const std::string& name, const char* value);

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace lumora::testing
