/*
 * Captures the calling thread's stack with the C library's backtrace functions.
 */
#include <execinfo.h>

#include <cstdlib>

#include "base/crash_reporter.h"

namespace deskhost {
namespace {

constexpr int kMostFrames = 64;

}  // namespace

std::string CurrentStackTrace() {
  void* frames[kMostFrames];
  int n = backtrace(frames, kMostFrames);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  // The strings share one block with the array, so a single free releases them all.
  std::free(symbols);
  return out;
}

}  // namespace deskhost
