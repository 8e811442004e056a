// The Windows platform object: folders from the Windows data root built with
// backslashes, the user folder, native paths and the 512-character limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "chatcore/platform/log.h"
#include "chatcore/platform/platform.h"
#include "chatcore/platform/testing/temp_folder.h"
#include "testing/scoped_env.h"

namespace VeskIM {
namespace {

namespace fs = std::filesystem;
using lumora::testing::ScopedEnv;
using VeskCloud::testing::TempFolder;

constexpr const char* kRootVariables[] = {"APPDATA", "HOMEPATH", "USERPROFILE", "TEMP", "TMP"};

class PlatformWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.valid());
    for (const char* name : kRootVariables) env.Set(name, nullptr);
    savedThreshold = LogThreshold();
    SetLogThreshold(kLogDebug);
    SetPlatformForTesting(&platform);
  }
  void TearDown() override {
    SetPlatformForTesting(nullptr);
    SetLogThreshold(savedThreshold);
  }
  std::string Folder(const std::string& name) {
    const std::string path = tmp.path() + "\\" + name;
    fs::create_directory(path);
    return path;
  }

  TempFolder tmp{"platform_win_test"};
  ScopedEnv env;
  int savedThreshold = 0;
  WindowsPlatform platform;
};

TEST_F(PlatformWindowsTest, RootComesFromTheFirstSetVariableInOrder) {
  // Each variable in turn is the first one set; the ones before it are
  // empty, the ones after it point elsewhere.
  for (std::size_t first = 0; first < std::size(kRootVariables); ++first) {
    for (std::size_t i = 0; i < std::size(kRootVariables); ++i) {
      const std::string value = i < first ? "" : Folder(kRootVariables[i]);
      env.Set(kRootVariables[i], value.c_str());
    }
    platform.init("key");
    const std::string expected = tmp.path() + "\\" + kRootVariables[first] + "\\VeskCloud\\";
    EXPECT_EQ(platform.getRootFolder(), expected) << kRootVariables[first];
    EXPECT_TRUE(fs::is_directory(expected)) << expected;
    EXPECT_EQ(platform.logFilePath().rfind(expected + "qxlog", 0), 0u) << platform.logFilePath();
  }
}

TEST_F(PlatformWindowsTest, RootKeepsTheVariableAsWrittenAndAddsBackslashes) {
  // A root written with slashes still gets the backslash form appended, and
  // the folder is made through the mixed separators.
  std::string slashed = Folder("slashed");
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  env.Set("APPDATA", slashed.c_str());
  platform.init("key");
  EXPECT_EQ(platform.getRootFolder(), slashed + "\\VeskCloud\\");
  EXPECT_TRUE(fs::is_directory(slashed + "\\VeskCloud"));
}

TEST_F(PlatformWindowsTest, UserFolderUsesBackslashesAndGetsMedia) {
  env.Set("APPDATA", tmp.path().c_str());
  platform.init("key");
  const std::string root = tmp.path() + "\\VeskCloud\\";

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(platform.getUserFolder(), root + "key\\");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "tag:Windows,msg:appKey or userId is empty\n");

  platform.setCurrentUser("u42");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(platform.getUserFolder(), root + "key\\u42");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(fs::is_directory(root + "key\\u42\\media"));
}

TEST_F(PlatformWindowsTest, NativePathTurnsEverySlashIntoABackslash) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:/a/b/c.jpg", "C:\\a\\b\\c.jpg"},
      {"a\\b/c/", "a\\b\\c\\"},
      {"//server/share", "\\\\server\\share"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform.nativePath(c.in), c.out) << c.in;
}

TEST_F(PlatformWindowsTest, FolderCreationStopsAbove512Characters) {
  // Built from the temporary folder so that only the tail is new.
  auto pathOfLength = [&](std::size_t length, const std::string& first) {
    std::string path = tmp.path() + "\\" + first;
    while (path.size() < length) path += "\\" + std::string(40, 'd');
    path.resize(length);
    if (path.back() == '\\') path.back() = 'e';
    return path;
  };
  const std::string over = pathOfLength(kMaxCreatablePath + 1, "over");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(CreateFolders(over, '\\'));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(tmp.path() + "\\over")) << "nothing of a refused path is made";

  // At the limit the path is worked on: its first new component exists
  // afterwards, whatever the file system allows for the whole length.
  const std::string at = pathOfLength(kMaxCreatablePath, "at");
  ::testing::internal::CaptureStdout();
  CreateFolders(at, '\\');
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::is_directory(tmp.path() + "\\at"));
}

TEST_F(PlatformWindowsTest, ComponentThatCannotBeMadeIsReported) {
  const std::string file = tmp.path() + "\\plain";
  fs::create_directory(tmp.path());
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(CreateFolders(file + "\\sub\\deeper", '\\'));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("create directory error," + file + "\\sub,", 0), 0u) << out;
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
}  // namespace VeskIM
