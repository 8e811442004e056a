// The library log: threshold, forced lines and the 4096-byte line buffer.
#include <gtest/gtest.h>

#include <mutex>

#include "chatcore/platform/log.h"
#include "chatcore/platform/platform.h"

namespace VeskIM {
namespace {

// Keeps the lines in memory; tag and text are copied into strings because the buffer in Write
// lives only for the call.
class CapturePlatform : public SystemPlatform {
 public:
  void writeLog(int level, const char* tag, const char* text) override {
    std::lock_guard<std::mutex> lock(m);
    lines.push_back({level, tag, text});
  }
  struct Line {
    int level;
    std::string tag, text;
  };
  std::mutex m;
  std::vector<Line> lines;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threshold is process-wide, so it is saved here and put back in TearDown to keep one test
    // from changing the next.
    saved = LogThreshold();
    SetPlatformForTesting(&platform);
  }
  void TearDown() override {
    // The fixture owns the platform object, so the global pointer must let go of it before the
    // fixture is destroyed.
    SetPlatformForTesting(nullptr);
    SetLogThreshold(saved);
  }
  int saved = 0;
  CapturePlatform platform;
};

TEST_F(LogTest, ThresholdDecides) {
  for (int threshold = 0; threshold <= 3; ++threshold) {
    SetLogThreshold(threshold);
    platform.lines.clear();
    for (int level = 0; level <= 2; ++level) Log(level, "T", "level %d", level);
    // Levels run from 0 to 2: threshold 1 keeps levels 1 and 2, threshold 3 keeps none.
    ASSERT_EQ(platform.lines.size(), static_cast<std::size_t>(std::max(0, 3 - threshold)))
        << threshold;
    for (const auto& line : platform.lines) {
      EXPECT_GE(line.level, threshold);
      EXPECT_EQ(line.text, "level " + std::to_string(line.level));
      EXPECT_EQ(line.tag, "T");
    }
  }
}

TEST_F(LogTest, AlwaysIgnoresThreshold) {
  // 100 lies above every level, so only the forced line can arrive.
  SetLogThreshold(100);
  Log(kLogError, "T", "dropped");
  LogAlways(kLogError, "TxtMsgContent", "Message content invaild");
  ASSERT_EQ(platform.lines.size(), 1u);
  EXPECT_EQ(platform.lines[0].text, "Message content invaild");
  EXPECT_EQ(platform.lines[0].level, kLogError);
}

TEST_F(LogTest, LongLinesAreCutTo4095Bytes) {
  SetLogThreshold(kLogDebug);
  struct Case {
    std::size_t length;
    std::size_t kept;
  };
  // The terminating zero takes one of the 4096 bytes, so 4095 characters fit whole and 4096 lose
  // one.
  for (const Case& c : {Case{4095, 4095}, Case{4096, 4095}, Case{10000, 4095}, Case{10, 10}}) {
    platform.lines.clear();
    const std::string text(c.length, 'q');
    Log(kLogDebug, "T", "%s", text.c_str());
    ASSERT_EQ(platform.lines.size(), 1u);
    EXPECT_EQ(platform.lines[0].text, std::string(c.kept, 'q')) << c.length;
  }
}

}  // namespace
}  // namespace VeskIM
