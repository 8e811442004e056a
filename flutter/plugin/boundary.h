#pragma once
// The channel boundary's handling of an escaped exception. Internal.

#include <exception>
#include <string>

#include "base/console.h"
#include "base/crash_reporter.h"

namespace deskhost::plugin {

// Reports `error` to the crash-report client (capture, then flush with the
// 5-second limit), then prints `line` followed by the exception's text, and
// the stack trace. Runs on the catching thread.
inline void RecoverFromException(const std::exception_ptr& error, const std::string& line) {
  CapturedException described = ReportException(error);
  PrintLine(line + described.message);
  std::string trace = described.stack_trace;
  while (!trace.empty() && trace.back() == '\n') trace.pop_back();
  PrintLine(trace);
}

}  // namespace deskhost::plugin
