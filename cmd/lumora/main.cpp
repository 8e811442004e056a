// The entry of the lumora host program.

#include <exception>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/crash_reporter.h"
#include "cmd/lumora/crash_setup.h"
#include "cmd/lumora/icon_provider.h"
#include "cmd/lumora/registry.h"
#include "flutter/application.h"

namespace {

// The engine's command line after its empty first argument.
constexpr const char* kVmArguments = "--disable-dart-asserts;--disable-observatory";

std::vector<std::string> splitArguments(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(';', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

}  // namespace

int main() {
  lumora::SetUpCrashReporting();  // a failure is ignored
  try {
    std::vector<deskhost::Option> options = lumora::ProgramOptions();
    options.push_back(deskhost::OptionVMArguments(splitArguments(kVmArguments)));
    options.push_back(deskhost::WindowIcon(lumora::iconProvider));
    deskhost::Status status = deskhost::Run(options);
    if (!status.ok()) {
      deskhost::PrintLine(status.error().Text());
      return 1;
    }
  } catch (...) {
    // A fault in start-up or the run loop: reported and flushed, then the
    // program ends normally.
    deskhost::ReportException(std::current_exception());
  }
  return 0;
}
