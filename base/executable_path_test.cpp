/*
 * Checks the path lookup against the test binary itself and link resolution against files in a
 * temporary folder. The expected file name depends on the platform, so renaming the test binary
 * breaks the first test.
 */
#include "base/executable_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace deskhost::internal {
namespace {

namespace fs = std::filesystem;

// A randomly named folder that is deleted with its contents when the test's scope ends, also after
// a failed ASSERT.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("deskhost-path-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ExecutablePath, IsThisTestBinaryWithLinksResolved) {
  auto path = ResolvedExecutablePath();
  ASSERT_TRUE(path.ok()) << path.error().Text();
  const fs::path p(path.value());
  EXPECT_TRUE(p.is_absolute());
#if defined(_WIN32)
  EXPECT_EQ(p.filename(), "lumora_base_test.exe");
#else
  EXPECT_EQ(p.filename(), "lumora_base_test");
#endif
  EXPECT_FALSE(fs::is_symlink(p));
  EXPECT_TRUE(fs::is_regular_file(p));

  auto dir = ExecutableDir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(fs::path(dir.value()), p.parent_path());
}

#if !defined(_WIN32)  // making symbolic links needs a privilege on Windows
TEST(ExecutablePath, EvalSymlinksFollowsAChain) {
  TempDir tmp;
  const fs::path target = tmp.path() / "real";
  std::ofstream(target) << "x";
  fs::create_symlink(target, tmp.path() / "link1");
  // link2 points to link1, which points to the real file, so resolving a single step would not be
  // enough.
  fs::create_symlink(tmp.path() / "link1", tmp.path() / "link2");
  auto got = EvalSymlinks((tmp.path() / "link2").string());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The expected path is made canonical as well, because the temporary folder may itself be
  // reached through a link.
  EXPECT_EQ(fs::path(got.value()), fs::canonical(target));
}
#endif

TEST(ExecutablePath, EvalSymlinksOfMissingPathNamesIt) {
  TempDir tmp;
  const std::string missing = (tmp.path() / "gone").string();
  auto got = EvalSymlinks(missing);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Text(), ::testing::HasSubstr(missing));
  // Wrapping must leave the "lstat" text directly after the context.
  EXPECT_THAT(got.error().Wrap("failed to eval symlinks for executable path").Text(),
              ::testing::StartsWith("failed to eval symlinks for executable path: lstat "));
}

}  // namespace
}  // namespace deskhost::internal
