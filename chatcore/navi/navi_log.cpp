/*
 * Formats each navigation message once into a fixed stack buffer, cutting longer text, and passes
 * it to the library log, then the observer.
 */
#include "chatcore/navi/navi_log.h"

#include <cstdarg>
#include <cstdio>

#include "chatcore/platform/log.h"

namespace VeskCloud {

namespace {
NaviLogObserver& Observer() {
  static NaviLogObserver observer;
  return observer;
}
}  // namespace

void NaviLog(NaviLogLevel level, const char* format, ...) {
  char line[VeskIM::kLogLineBufferSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  // Passed through "%s" so percent signs in the text are not read as formats.
  VeskIM::Log(static_cast<int>(level), kNaviLogTag, "%s", line);
  if (Observer()) Observer()(level, line);
}

void SetNaviLogObserver(NaviLogObserver observer) { Observer() = std::move(observer); }

}  // namespace VeskCloud
