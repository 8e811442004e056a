/*
 * Checks the file, path, environment, thread and clock helpers against the real system. The file
 * tests share a fixture that gives each test its own temporary folder, so one test's files cannot
 * upset the entry count of another.
 */
#include "chatcore/platform/os_env.h"
#include "chatcore/platform/os_file.h"
#include "chatcore/platform/os_thread.h"
#include "chatcore/platform/os_time.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "chatcore/platform/testing/temp_folder.h"
#include "testing/scoped_env.h"

namespace VeskCloud::os {
namespace {

class TempDir : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the test framework skip the test body.
  void SetUp() override { ASSERT_TRUE(tmp_.valid()); }
  testing::TempFolder tmp_{"os_file_test"};
  // Initialised from tmp_, which must therefore stay declared above it.
  const std::string dir_ = tmp_.path();
};

TEST_F(TempDir, WholeFilesRoundTripBinaryAndReplaceLeavesNoTemporaries) {
  std::string path = JoinPath(dir_, "a.bin");
  // The explicit length keeps all five bytes; without it the string would end at the zero byte,
  // after "x".
  std::string data("x\0y\nz", 5);
  ASSERT_EQ(WriteWholeFile(path, data), 0);
  std::string back;
  ASSERT_EQ(ReadWholeFile(path, &back), 0);
  EXPECT_EQ(back, data);

  ASSERT_EQ(ReplaceFileAtomically(path, "second"), 0);
  ASSERT_EQ(ReadWholeFile(path, &back), 0);
  EXPECT_EQ(back, "second");

  // Only a.bin may remain, so a temporary file left behind would raise the count to 2.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  EXPECT_EQ(ReadWholeFile(JoinPath(dir_, "missing"), &back), ENOENT);
  EXPECT_EQ(ReplaceFileAtomically(JoinPath(dir_, "no/such/dir"), "x"), ENOENT);
}

TEST_F(TempDir, MakeDirsCreatesChainsAndRefusesAFileInTheWay) {
  std::string deep = dir_ + "/a/b/c";
  EXPECT_EQ(MakeDirs(deep), 0);
  EXPECT_TRUE(IsDirectory(deep));
  EXPECT_EQ(MakeDirs(deep + "/"), 0);  // existing, trailing separator

  ASSERT_EQ(WriteWholeFile(dir_ + "/f", "x"), 0);
  // A plain file can neither serve as a parent directory nor pass for an existing one.
  EXPECT_NE(MakeDirs(dir_ + "/f/g"), 0);
  EXPECT_NE(MakeDirs(dir_ + "/f"), 0);

  EXPECT_TRUE(PathExists(dir_ + "/f"));
  EXPECT_EQ(RemoveFile(dir_ + "/f"), 0);
  EXPECT_FALSE(PathExists(dir_ + "/f"));
  // Removing a file that is already gone counts as success.
  EXPECT_EQ(RemoveFile(dir_ + "/f"), 0);
}

TEST(OsPath, JoinPathUsesOneSeparator) {
  EXPECT_EQ(JoinPath("/a", "b"), std::string("/a") + kPathSeparator + "b");
  // A base ending in either kind of slash gets no second separator, whatever the platform.
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("C:\\x\\", "b"), "C:\\x\\b");
  EXPECT_EQ(JoinPath("", "b"), "b");
}

TEST(OsEnv, SetReadAndUnset) {
  ASSERT_EQ(SetEnv("OS_ENV_TEST_VAR", "v1"), 0);
  EXPECT_EQ(GetEnv("OS_ENV_TEST_VAR").value_or(""), "v1");
  // Empty is not the same as unset: GetEnv still returns a value, while GetEnvOr takes the
  // fallback.
  ASSERT_EQ(SetEnv("OS_ENV_TEST_VAR", ""), 0);
  EXPECT_TRUE(GetEnv("OS_ENV_TEST_VAR").has_value());
  EXPECT_EQ(GetEnvOr("OS_ENV_TEST_VAR", "fb"), "fb");
  ASSERT_EQ(UnsetEnv("OS_ENV_TEST_VAR"), 0);
  EXPECT_FALSE(GetEnv("OS_ENV_TEST_VAR").has_value());
}

TEST(OsThread, RunsNamedAndJoins) {
  Thread t;
  std::string seen;
  ASSERT_TRUE(t.Start("navi-worker-long-name", [&] { seen = CurrentThreadName(); }));
  // Refused even if the first body has already returned, because the thread stays joinable until
  // Join.
  EXPECT_FALSE(t.Start("again", [] {}));
  t.Join();
  EXPECT_FALSE(t.joinable());
#ifdef _WIN32
  EXPECT_EQ(seen, "navi-worker-long-name");
#else
  EXPECT_EQ(seen, "navi-worker-lon");  // first 15 bytes
#endif
}

TEST(OsTime, UtcAsLocalSecondsShiftsByTheZoneOffset) {
  std::int64_t wall = 0;
  std::int64_t stamp = 0;
  {
    // Both conventions read "XYZ-3" as three hours east of UTC.
    lumora::testing::ScopedEnv env;
    env.Set("TZ", "XYZ-3");
    tzset();
    wall = WallSeconds();
    stamp = UtcAsLocalSeconds();
  }
  tzset();
  // At 12:00 UTC the broken-down time reads 12:00; taken as local time three hours east, that is
  // 09:00 UTC, so the stamp is 10800 seconds lower. The margin covers a second ticking over
  // between the two calls.
  EXPECT_NEAR(static_cast<double>(wall - stamp), 3 * 3600.0, 2.0);

  std::uint64_t a = MonotonicMs();
  const std::uint32_t tick = TickMs();
  SleepMs(20);
  std::uint64_t b = MonotonicMs();
  EXPECT_GE(b - a, 20u);
  // The tick may be a coarser clock than the monotonic one.
  EXPECT_GE(static_cast<std::uint32_t>(TickMs() - tick), 15u);
  EXPECT_NEAR(static_cast<double>(WallMs() / 1000), static_cast<double>(WallSeconds()), 1.0);
}

}  // namespace
}  // namespace VeskCloud::os
