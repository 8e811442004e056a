// The folder a fuzzer keeps its files in: one per process under the system's
// temporary folder, removed at exit. A fuzzer that ends on a finding leaves
// its folder behind; the next run of the same fuzzer removes the folders of
// processes that are gone, so they never pile up. Linux only (fuzzers are).
//
// Threads: the fuzzer's thread.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace deskhost::testing {

namespace fuzz_folder_detail {
inline std::filesystem::path& Path() {
  static std::filesystem::path path;
  return path;
}
inline void Remove() {
  std::error_code ec;
  std::filesystem::remove_all(Path(), ec);
}
}  // namespace fuzz_folder_detail

// Creates the folder "<temp>/<stem>_<pid>" on the first call and returns it.
inline const std::filesystem::path& FuzzTempFolder(const std::string& stem) {
  namespace fs = std::filesystem;
  fs::path& path = fuzz_folder_detail::Path();
  if (!path.empty()) return path;
  const fs::path base = fs::temp_directory_path();
  const std::string prefix = stem + "_";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
  }
  path = base / (prefix + std::to_string(getpid()));
  fs::remove_all(path, ec);
  fs::create_directories(path);
  std::atexit(fuzz_folder_detail::Remove);
  return path;
}

}  // namespace deskhost::testing
