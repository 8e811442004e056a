/*
 * Maps bare Windows names to shared object names and wraps dlopen and dlsym, turning dlerror's
 * text into errors. Opening and look-up share one mutex, so each reads the error of its own call.
 */
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "host_services/library_loader.h"
#include "host_services/library_os.h"

namespace deskhost::host_services {
namespace {

// dlerror's text is per thread, but a lock keeps open-then-read together
// with other threads' calls on platforms where it is not.
std::mutex& DlMutex() {
  static std::mutex m;
  return m;
}

// Sonames of libraries whose development link may be absent.
struct KnownSoname {
  const char* stem;
  const char* soname;
};
constexpr KnownSoname kKnownSonames[] = {
    {"libvlc", "libvlc.so.5"},
};

}  // namespace

std::vector<std::string> PlatformLibraryNames(const std::string& bare_name) {
  std::string stem = bare_name;
  std::string lower = stem;
  // Just this copy is lowered, for the suffix test; the stem keeps its case, so "ChatBridge.DLL"
  // becomes libChatBridge.so.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".dll") == 0) {
    stem.resize(stem.size() - 4);
  }
  // Tested after the suffix is gone, so ".dll" counts as empty and gives no names.
  if (stem.empty() || stem.find('/') != std::string::npos || stem.find('\\') != std::string::npos ||
      stem == "." || stem == "..") {
    return {};
  }
  if (stem.rfind("lib", 0) != 0) stem = "lib" + stem;
  std::vector<std::string> names = {stem + ".so"};
  for (const KnownSoname& k : kKnownSonames) {
    if (stem == k.stem) names.push_back(k.soname);
  }
  return names;
}

namespace os {

std::string PathInFolder(const std::string& folder, const std::string& file) {
  return folder + "/" + file;
}

Result<void*> OpenLibrary(const std::string& path) {
  std::lock_guard<std::mutex> lock(DlMutex());
  // RTLD_NOW makes unresolved functions fail here instead of at a later call; RTLD_LOCAL keeps the
  // library's symbols from resolving references in libraries loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* err = ::dlerror();
    return Error(err != nullptr ? err : path + ": cannot be loaded");
  }
  return handle;
}

Result<void*> LookUpSymbol(void* library, const std::string& name) {
  std::lock_guard<std::mutex> lock(DlMutex());
  ::dlerror();
  // A symbol's value may itself be null, so dlerror, cleared just before, tells failure apart; a
  // null value is then refused as well.
  void* p = ::dlsym(library, name.c_str());
  const char* err = ::dlerror();
  if (err != nullptr) return Error(err);
  if (p == nullptr) return Error("undefined symbol: " + name);
  return p;
}

}  // namespace os
}  // namespace deskhost::host_services
