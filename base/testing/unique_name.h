// Names for a test's temporary files that other test processes running at
// the same time do not share.
#pragma once

#include <random>
#include <string>

namespace deskhost::testing {

// `stem` followed by a number drawn once per process.
inline std::string ProcessUniqueName(const std::string& stem) {
  static const unsigned number = std::random_device{}();
  return stem + std::to_string(number);
}

}  // namespace deskhost::testing
