// Loading the system's libraries by their bare Windows names
// ("chatbridge.dll", "voicebridge.dll", "libvlc.dll"), mapped to this
// platform's file names and looked for in the program's folder first.
// Libraries stay loaded for the rest of the process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace deskhost::host_services {

class Library {
 public:
  // Maps `bare_name` to the platform's file names and loads the first found:
  // each candidate in the program's folder, then each through the system's
  // own search (Linux: the loader's usual search; Windows: the system
  // folder only, never the current folder or PATH). Any thread.
  static Result<std::shared_ptr<Library>> Load(const std::string& bare_name);

  // The address of the exported symbol `name`. Any thread.
  Result<void*> Symbol(const std::string& name) const;

  template <typename Fn>
  Result<Fn> Function(const std::string& name) const {
    Result<void*> p = Symbol(name);
    if (!p.ok()) return p.error();
    return reinterpret_cast<Fn>(*p);
  }

  const std::string& bare_name() const { return bare_name_; }
  // The file that was loaded, as it was asked for.
  const std::string& path() const { return path_; }

  Library(std::string bare_name, std::string path, void* handle)
      : bare_name_(std::move(bare_name)), path_(std::move(path)), handle_(handle) {}

 private:
  std::string bare_name_;
  std::string path_;
  void* handle_;  // never closed
};

// This platform's file names for a bare Windows library name, most specific
// first. Linux: "chatbridge.dll" -> {"libchatbridge.so"}; "libvlc.dll" ->
// {"libvlc.so", "libvlc.so.5"}. Windows: the name itself, with ".dll" added
// when it has none. A name with a folder in it gives none.
std::vector<std::string> PlatformLibraryNames(const std::string& bare_name);

}  // namespace deskhost::host_services
