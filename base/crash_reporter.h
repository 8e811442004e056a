#pragma once
// The crash-report client as the host's boundaries see it: a boundary that
// catches an exception captures it and flushes with a 5-second limit.
// host_services provides the real client; base/testing/fake_crash_reporter.h a
// recording double.

#include <chrono>
#include <exception>
#include <memory>
#include <string>

namespace deskhost {

struct CapturedException {
  std::string type_name;    // demangled type of the thrown object
  std::string message;      // what() for std::exception, else a short note
  std::string stack_trace;  // one frame per line, taken where it was caught
  std::chrono::system_clock::time_point time;
};

// Every function may be called from any thread at once.
class CrashReporter {
 public:
  virtual ~CrashReporter() = default;
  virtual void CaptureException(const CapturedException& exception) = 0;
  // Blocks until pending reports are sent or `timeout` passed; true when all
  // were sent.
  virtual bool Flush(std::chrono::milliseconds timeout) = 0;
};

inline constexpr std::chrono::milliseconds kCrashFlushTimeout{5000};

// Installs the process-wide reporter (nullptr removes it). Any thread; the
// previous reporter stays alive while a boundary still uses it.
void SetCrashReporter(std::shared_ptr<CrashReporter> reporter);
std::shared_ptr<CrashReporter> GetCrashReporter();

// Describes `error` (type, message, the current stack trace, now).
CapturedException DescribeException(const std::exception_ptr& error);

// The current stack trace as text, one frame per line.
std::string CurrentStackTrace();

// Boundary helper: captures `error` with the installed reporter (if any) and
// flushes with kCrashFlushTimeout. Returns the description it reported.
CapturedException ReportException(const std::exception_ptr& error);

}  // namespace deskhost
