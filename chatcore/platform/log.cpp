/*
 * Formats printf-style lines into a stack buffer and hands each one to the platform object's
 * writeLog. Log and LogV first compare the level with one process-wide atomic threshold, so a
 * dropped line costs a load and a comparison; LogAlways skips that test. All three end in Write.
 */
#include "chatcore/platform/log.h"

#include <atomic>
#include <cstdio>

#include "chatcore/platform/platform.h"

namespace VeskIM {
namespace {

std::atomic<int> g_threshold{kLogError};

// A null tag is passed on as an empty string, and a failed format still writes a line, with empty
// text.
void Write(int level, const char* tag, const char* format, va_list args) {
  char line[kLogLineBufferSize];
  const int n = std::vsnprintf(line, sizeof line, format, args);
  if (n < 0) line[0] = '\0';  // vsnprintf cuts long text and always ends it
  GetPlatform().writeLog(level, tag ? tag : "", line);
}

}  // namespace

void SetLogThreshold(int level) { g_threshold.store(level, std::memory_order_relaxed); }

int LogThreshold() { return g_threshold.load(std::memory_order_relaxed); }

void LogV(int level, const char* tag, const char* format, va_list args) {
  if (level < LogThreshold()) return;
  Write(level, tag, format, args);
}

void Log(int level, const char* tag, const char* format, ...) {
  if (level < LogThreshold()) return;
  va_list args;
  va_start(args, format);
  Write(level, tag, format, args);
  va_end(args);
}

void LogAlways(int level, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(level, tag, format, args);
  va_end(args);
}

}  // namespace VeskIM
