// A fresh folder under the system's temporary folder for one test, removed
// with everything in it at the end. Owned and used by one test thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

namespace lumora::testing {

// A new, empty folder removed with everything in it at destruction. `path()`
// has no trailing separator and uses the system's own separators.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "lumora_test") {
    namespace fs = std::filesystem;
    static std::atomic<unsigned> counter{0};
    std::random_device seed;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path candidate = base / (prefix + "_" + std::to_string(seed()) + "_" +
                                         std::to_string(counter.fetch_add(1)));
      std::error_code ec;
      if (fs::create_directory(candidate, ec)) {
        path_ = candidate.string();
        return;
      }
    }
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // `path()` with the system's separator appended, as data folders are given.
  std::string folder() const {
    return path_ + static_cast<char>(std::filesystem::path::preferred_separator);
  }
  bool valid() const { return !path_.empty(); }

 private:
  std::string path_;
};

}  // namespace lumora::testing
