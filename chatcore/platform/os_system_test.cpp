#include "chatcore/platform/os_env.h"
#include "chatcore/platform/os_file.h"
#include "chatcore/platform/os_thread.h"
#include "chatcore/platform/os_time.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <dirent.h>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace VeskCloud::os {
namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/os_file_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(TempDir, WholeFilesRoundTripBinaryAndReplaceLeavesNoTemporaries) {
  std::string path = JoinPath(dir_, "a.bin");
  std::string data("x\0y\nz", 5);
  ASSERT_EQ(WriteWholeFile(path, data), 0);
  std::string back;
  ASSERT_EQ(ReadWholeFile(path, &back), 0);
  EXPECT_EQ(back, data);

  ASSERT_EQ(ReplaceFileAtomically(path, "second"), 0);
  ASSERT_EQ(ReadWholeFile(path, &back), 0);
  EXPECT_EQ(back, "second");

  int entries = 0;
  DIR* d = opendir(dir_.c_str());
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++entries;
  }
  closedir(d);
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
  EXPECT_NE(MakeDirs(dir_ + "/f/g"), 0);
  EXPECT_NE(MakeDirs(dir_ + "/f"), 0);

  EXPECT_TRUE(PathExists(dir_ + "/f"));
  EXPECT_EQ(RemoveFile(dir_ + "/f"), 0);
  EXPECT_FALSE(PathExists(dir_ + "/f"));
  EXPECT_EQ(RemoveFile(dir_ + "/f"), 0);
}

TEST(OsPath, JoinPathUsesOneSeparator) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("C:\\x\\", "b"), "C:\\x\\b");
  EXPECT_EQ(JoinPath("", "b"), "b");
}

TEST(OsEnv, SetReadAndUnset) {
  ASSERT_EQ(SetEnv("OS_ENV_TEST_VAR", "v1"), 0);
  EXPECT_EQ(GetEnv("OS_ENV_TEST_VAR").value_or(""), "v1");
  ASSERT_EQ(SetEnv("OS_ENV_TEST_VAR", ""), 0);
  EXPECT_TRUE(GetEnv("OS_ENV_TEST_VAR").has_value());
  EXPECT_EQ(GetEnvOr("OS_ENV_TEST_VAR", "fb"), "fb");
  ASSERT_EQ(UnsetEnv("OS_ENV_TEST_VAR"), 0);
  EXPECT_FALSE(GetEnv("OS_ENV_TEST_VAR").has_value());
}

TEST(OsThread, RunsNamedAndJoins) {
  Thread t;
  std::string seen;
  ASSERT_TRUE(t.Start("navi-worker-long-name", [&] {
    char buf[32] = {0};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    seen = buf;
  }));
  EXPECT_FALSE(t.Start("again", [] {}));
  t.Join();
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(seen, "navi-worker-lon");  // first 15 bytes
}

TEST(OsTime, UtcAsLocalSecondsShiftsByTheZoneOffset) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "XYZ-3", 1);  // POSIX sign convention: three hours east of UTC
  tzset();
  std::int64_t wall = WallSeconds();
  std::int64_t stamp = UtcAsLocalSeconds();
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_NEAR(static_cast<double>(wall - stamp), 3 * 3600.0, 2.0);

  std::uint64_t a = MonotonicMs();
  SleepMs(20);
  std::uint64_t b = MonotonicMs();
  EXPECT_GE(b - a, 20u);
  EXPECT_NEAR(static_cast<double>(WallMs() / 1000), static_cast<double>(WallSeconds()), 1.0);
}

}  // namespace
}  // namespace VeskCloud::os
