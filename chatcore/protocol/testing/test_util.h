// Small helpers for the protocol tests: hex vectors and a log recorder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "chatcore/protocol/protocol_log.h"
#include "testing/hex.h"

namespace VeskCloud::testing {

using lumora::testing::Hex;
using lumora::testing::ToHex;

inline std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Records every protocol log line while alive (one at a time per process).
class LogRecorder {
 public:
  // The log keeps a pointer to this object until the destructor clears the sink. The destructor
  // does not restore the log level.
  LogRecorder() {
    SetProtocolLogLevel(2);
    SetProtocolLogSink(&LogRecorder::Sink, this);
  }
  ~LogRecorder() { SetProtocolLogSink(nullptr, nullptr); }

  // Returns a copy, so a test can walk the lines while other threads keep logging.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool Has(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // rfind with position 0 can match only at the start, which makes it a prefix test. It suits
  // lines that end in varying numbers.
  bool HasPrefix(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  // Static so that it fits a plain function pointer; self brings the recorder back. The text is
  // copied before returning.
  static void Sink(const char* line, void* self) {
    auto* r = static_cast<LogRecorder*>(self);
    std::lock_guard<std::mutex> lock(r->mutex_);
    r->lines_.emplace_back(line);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace VeskCloud::testing
