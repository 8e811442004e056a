#include <windows.h>

#include <algorithm>
#include <cctype>

#include "base/win_text.h"
#include "host_services/library_loader.h"
#include "host_services/library_os.h"

namespace deskhost::host_services {
namespace {

constexpr std::string_view kLibrarySuffix = ".dll";

bool EndsWithDll(const std::string& name) {
  if (name.size() < kLibrarySuffix.size()) return false;
  return std::equal(
      kLibrarySuffix.begin(), kLibrarySuffix.end(),
      name.end() - static_cast<std::ptrdiff_t>(kLibrarySuffix.size()),
      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

std::vector<std::string> PlatformLibraryNames(const std::string& bare_name) {
  std::string stem = bare_name;
  if (EndsWithDll(stem)) stem.resize(stem.size() - kLibrarySuffix.size());
  if (stem.empty() || stem.find_first_of("/\\:") != std::string::npos || stem == "." ||
      stem == "..") {
    return {};
  }
  return {EndsWithDll(bare_name) ? bare_name : bare_name + std::string(kLibrarySuffix)};
}

namespace os {

std::string PathInFolder(const std::string& folder, const std::string& file) {
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + file;
  return folder + "\\" + file;
}

Result<void*> OpenLibrary(const std::string& path) {
  const std::wstring wide = win::WideFromUtf8(path);
  // Never the current folder or PATH, where anyone may have put a library
  // of the same name: a library given with its folder (the program's) finds
  // its own dependencies beside it, in the program's folder and in the
  // system folder; a bare name is looked for in the system folder only.
  const bool has_folder = path.find_first_of("/\\") != std::string::npos;
  const DWORD search = has_folder
                           ? (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                              LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)
                           : LOAD_LIBRARY_SEARCH_SYSTEM32;
  // No "missing disk" or "entry point" dialog: a failure is an error value.
  DWORD previous_mode = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
  HMODULE module = ::LoadLibraryExW(wide.c_str(), nullptr, search);
  const DWORD error = ::GetLastError();
  ::SetThreadErrorMode(previous_mode, nullptr);
  if (module == nullptr) return Error(path + ": " + win::SystemErrorText(error));
  return reinterpret_cast<void*>(module);
}

Result<void*> LookUpSymbol(void* library, const std::string& name) {
  FARPROC p = ::GetProcAddress(static_cast<HMODULE>(library), name.c_str());
  if (p == nullptr) return Error("undefined symbol: " + name + ": " + win::LastErrorText());
  return reinterpret_cast<void*>(p);
}

}  // namespace os
}  // namespace deskhost::host_services
