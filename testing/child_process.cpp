// What the child process helper does the same way on every platform.
#include "testing/child_process.h"

namespace lumora::testing {

bool ChildProcess::Start(const std::vector<std::string>& argv, const EnvOverrides& env,
                         std::string* error) {
  return Start(argv, env, ChildOptions{}, error);
}

int ChildProcess::Wait(int timeout_ms) {
  if (!running()) return -1;
  const std::optional<int> status = WaitForExit(timeout_ms);
  if (!status) {
    Kill();
    return -1;
  }
  return *status;
}

// Serves lines from buffered_ and refills it only when it holds no newline. The timeout applies to
// each refill, so a line arriving in pieces may take longer overall.
bool ChildProcess::ReadLine(std::string* line, int timeout_ms) {
  for (;;) {
    const std::size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      *line = buffered_.substr(0, nl);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      buffered_.erase(0, nl + 1);
      return true;
    }
    if (!FillBuffer(timeout_ms)) return false;
  }
}

int RunToEnd(const std::vector<std::string>& argv, const EnvOverrides& env, int timeout_ms,
             std::string* error) {
  ChildProcess child;
  if (!child.Start(argv, env, error)) return -1;
  // A child that reads its input to the end would otherwise keep waiting.
  child.CloseInput();
  std::string line;
  // Reading the output keeps the child from blocking on a full pipe; the Wait that follows gets
  // the full timeout again.
  while (child.ReadLine(&line, timeout_ms)) {
  }
  return child.Wait(timeout_ms);
}

}  // namespace lumora::testing
