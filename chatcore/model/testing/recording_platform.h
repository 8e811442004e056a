// A platform object for tests: records log lines instead of printing them
// and hands out configurable thumbnail bytes. Installed process-wide for the
// lifetime of a RecordingPlatformScope.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "chatcore/platform/log.h"
#include "chatcore/platform/platform.h"

namespace VeskIM::testing {

struct LogRecord {
  int level;
  std::string tag;
  std::string text;
};

class RecordingPlatform : public SystemPlatform {
 public:
  void writeLog(int level, const char* tag, const char* text) override {
    std::lock_guard<std::mutex> lock(recordMutex_);
    records_.push_back({level, tag, text});
  }
  std::vector<std::uint8_t> imageThumbnail(const std::string&) override { return imageBytes; }
  std::vector<std::uint8_t> videoThumbnail(const std::string&) override { return videoBytes; }

  std::vector<LogRecord> records() {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return records_;
  }
  bool logged(const std::string& tag, const std::string& text, int level) {
    for (const LogRecord& r : records()) {
      if (r.tag == tag && r.text == text && r.level == level) return true;
    }
    return false;
  }

  std::vector<std::uint8_t> imageBytes;
  std::vector<std::uint8_t> videoBytes;

 private:
  std::mutex recordMutex_;
  std::vector<LogRecord> records_;
};

// Installs `platform` and a log threshold for one test.
class RecordingPlatformScope {
 public:
  explicit RecordingPlatformScope(Platform* platform, int threshold = kLogDebug)
      : savedThreshold_(LogThreshold()) {
    SetPlatformForTesting(platform);
    SetLogThreshold(threshold);
  }
  ~RecordingPlatformScope() {
    SetLogThreshold(savedThreshold_);
    SetPlatformForTesting(nullptr);
  }

 private:
  int savedThreshold_;
};

}  // namespace VeskIM::testing
