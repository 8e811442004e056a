#pragma once
// Collects the host's console lines for the length of a test.

#include <mutex>
#include <string>
#include <vector>

#include "base/console.h"

namespace deskhost::testing {

class ConsoleCapture {
 public:
  ConsoleCapture() {
    SetConsoleSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~ConsoleCapture() { SetConsoleSinkForTesting(nullptr); }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines starting with "deskhost: " (stack-trace lines left out).
  std::vector<std::string> host_lines() {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.rfind("deskhost: ", 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace deskhost::testing
