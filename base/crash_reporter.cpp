/*
 * Turns a caught exception into a text description and hands it to the reporter installed for the
 * process. ReportException runs the whole path: describe, take a shared reference to the reporter,
 * capture, then flush. One mutex guards the installed pointer and is released before the reporter
 * is called.
 */
#include "base/crash_reporter.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <typeinfo>

namespace deskhost {
namespace {

std::mutex& ReporterMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<CrashReporter>& Reporter() {
  static std::shared_ptr<CrashReporter> reporter;
  return reporter;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return "unknown";
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && out != nullptr) ? out : name;
  // __cxa_demangle allocates its result with malloc; after a failure this frees null, which does
  // nothing.
  std::free(out);
  return result;
}

}  // namespace

void SetCrashReporter(std::shared_ptr<CrashReporter> reporter) {
  std::lock_guard<std::mutex> lock(ReporterMutex());
  Reporter() = std::move(reporter);
}

std::shared_ptr<CrashReporter> GetCrashReporter() {
  std::lock_guard<std::mutex> lock(ReporterMutex());
  return Reporter();
}

CapturedException DescribeException(const std::exception_ptr& error) {
  CapturedException out;
  out.time = std::chrono::system_clock::now();
  out.stack_trace = CurrentStackTrace();
  if (!error) {
    out.type_name = "unknown";
    out.message = "no exception";
    return out;
  }
  try {
    // Rethrowing is how the object behind the pointer becomes visible to typed handlers.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    out.type_name = Demangle(typeid(e).name());
    out.message = e.what();
  } catch (...) {
    // For a thrown int there is no what(), so the message becomes "non-standard exception of type
    // int".
    const std::type_info* type = abi::__cxa_current_exception_type();
    out.type_name = Demangle(type != nullptr ? type->name() : nullptr);
    out.message = "non-standard exception of type " + out.type_name;
  }
  return out;
}

CapturedException ReportException(const std::exception_ptr& error) {
  CapturedException described = DescribeException(error);
  if (std::shared_ptr<CrashReporter> reporter = GetCrashReporter()) {
    reporter->CaptureException(described);
    reporter->Flush(kCrashFlushTimeout);
  }
  return described;
}

}  // namespace deskhost
