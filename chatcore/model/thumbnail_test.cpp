// Thumbnail preparation before a send, against a platform object rooted in a
// fresh temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "chatcore/model/builtin_contents.h"
#include "chatcore/model/testing/recording_platform.h"
#include "chatcore/model/thumbnail.h"
#include "chatcore/platform/os_file.h"
#include "chatcore/platform/testing/temp_folder.h"
#include "testing/scoped_env.h"

namespace VeskIM {
namespace {

namespace fs = std::filesystem;

// Stream buffer iterators skip no whitespace, so binary content arrives unchanged. A file that
// cannot be opened gives an empty vector.
std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr char kSep = VeskCloud::os::kPathSeparator;

// Member order matters here: tmp comes before the paths built from it, and scope comes after
// platform, so the platform is uninstalled before it is destroyed.
class ThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.valid());
    // Set before init and setCurrentUser, so that the user folder lies inside the temporary
    // folder, at the place mediaFolder spells out.
    env.Set("APPDATA", dataRoot.c_str());
    platform.init("key");
    platform.setCurrentUser("me");
  }

  VeskCloud::testing::TempFolder tmp{"thumbnail_test"};
  lumora::testing::ScopedEnv env;
  const std::string dataRoot = tmp.path();
  // "key" and "me" are the values that SetUp passes to init and setCurrentUser.
  const std::string mediaFolder =
      dataRoot + kSep + "VeskCloud" + kSep + "key" + kSep + "me" + kSep + "media" + kSep;
  testing::RecordingPlatform platform;
  testing::RecordingPlatformScope scope{&platform};
};

TEST_F(ThumbnailTest, BytesWithoutPathAreSavedUnderMedia) {
  ImageMessageContent image;
  // The 0 and 255 bytes would expose a write that treats the thumbnail as text.
  image.thumbnail = {1, 2, 3, 0, 255};
  ensureThumbnail(image);
  // With start position 0, rfind can match at index 0 only, which makes this a prefix test.
  ASSERT_EQ(image.localPath.rfind(mediaFolder, 0), 0u) << image.localPath;
  const std::string name = image.localPath.substr(mediaFolder.size());
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9]+"))) << name;
  EXPECT_EQ(ReadAll(image.localPath), image.thumbnail);
}

TEST_F(ThumbnailTest, SuccessiveSavesKeepTheirOwnBytes) {
  std::vector<std::string> paths;
  // Each round saves a different byte. If two rounds shared a path, the file would keep the
  // earlier byte and the comparison would fail.
  for (std::uint8_t i = 0; i < 20; ++i) {
    ImageMessageContent image;
    image.thumbnail = {i};
    saveThumbnail(image);
    EXPECT_EQ(ReadAll(image.localPath), image.thumbnail) << image.localPath;
    paths.push_back(image.localPath);
  }
  // std::unique drops only adjacent equal elements, hence the sort. It returns the end when all
  // paths differ.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end());
}

TEST_F(ThumbnailTest, LocalPathIsReadWhenBytesAreMissing) {
  const std::string path = dataRoot + kSep + "thumb.jpg";
  // The explicit length keeps the zero byte, which would otherwise end the string after two bytes.
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(path, std::ios::binary) << std::string("\xFF\xD8\x00\x01", 4);
  VideoMessageContent video;
  video.localPath = path;
  ensureThumbnail(video);
  EXPECT_EQ(video.thumbnail, (std::vector<std::uint8_t>{0xFF, 0xD8, 0x00, 0x01}));
  EXPECT_EQ(video.localPath, path);
}

TEST_F(ThumbnailTest, PlatformThumbnailIsUsedAndSaved) {
  platform.imageBytes = {9, 8, 7};
  ImageMessageContent image;
  image.remoteUri = "http://h/i.png";
  ensureThumbnail(image);
  EXPECT_EQ(image.thumbnail, platform.imageBytes);
  EXPECT_EQ(ReadAll(image.localPath), platform.imageBytes);

  platform.imageBytes.clear();  // the desktop platform has none: nothing happens
  ImageMessageContent none;
  ensureThumbnail(none);
  EXPECT_TRUE(none.thumbnail.empty());
  EXPECT_EQ(none.localPath, "");
}

TEST_F(ThumbnailTest, ExistingPathIsLeftAlone) {
  ImageMessageContent image;
  image.thumbnail = {1};
  // The path need not exist: with bytes and path both set, ensureThumbnail neither reads nor
  // writes.
  image.localPath = "/nonexistent/kept";
  ensureThumbnail(image);
  EXPECT_EQ(image.localPath, "/nonexistent/kept");
  EXPECT_EQ(image.thumbnail, std::vector<std::uint8_t>{1});
}

TEST_F(ThumbnailTest, UnwritableFolderIsLogged) {
  // Opening with "ab" creates a missing file but not a missing folder, so the save fails with
  // error 2.
  fs::remove_all(mediaFolder);
  ImageMessageContent image;
  image.thumbnail = {1};
  saveThumbnail(image);
  EXPECT_FALSE(fs::exists(image.localPath));
  // logged() compares the whole text, so the trailing newline belongs to the expectation.
  const std::string expected =
      "open cache file [" + image.localPath + "] failed [2:No such file or directory]\n";
  EXPECT_TRUE(platform.logged("SaveFile", expected, kLogError));
}

TEST(ThumbnailRule, WhichContentsArePrepared) {
  struct Case {
    const char* uri;
    bool expected;
  };
  for (const Case& c : {Case{"", true}, Case{"http://x", true}, Case{"HTTPS://x", true},
                        Case{"file:///x", false}, Case{"/local/x", false}}) {
    ImageMessageContent image;
    image.remoteUri = c.uri;
    EXPECT_EQ(needsThumbnailBeforeSend(image), c.expected) << c.uri;
  }
  // A text content is turned down by isMediaContent, before the cast to MediaMessageContent.
  TextMessageContent text;
  EXPECT_FALSE(needsThumbnailBeforeSend(text));
}

}  // namespace
}  // namespace VeskIM
