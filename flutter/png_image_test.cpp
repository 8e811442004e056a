/*
 * Checks PNG loading through real files in a temporary directory. The tests encode small pictures
 * with libpng, write them out and load them back, comparing either the pixels or the wording of
 * the error.
 */
#include "flutter/png_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/testing/unique_name.h"

namespace deskhost {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Encodes tightly packed RGBA, 4 bytes a pixel. The first write has no buffer and only yields a
// size; the second fills the buffer and sets the size to the bytes written, to which the result is
// trimmed.
std::vector<unsigned char> encodePng(int w, int h, const std::vector<uint8_t>& rgba) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = w;
  png.height = h;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// The first bytes of a JPEG/JFIF file.
const std::vector<unsigned char> kJpegStart = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',
                                               'I',  'F',  0x00, 0x01, 0x01, 0x00, 0x00, 0x01};

// SetUp creates a directory for the test's files and TearDown removes it with everything in it.
class PngFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           deskhost::testing::ProcessUniqueName("png_image_test_");
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::vector<unsigned char>& bytes) {
    auto path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the data is flushed before the
    // caller opens the path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(PngFiles, DecodesPixelsAsRgba) {
  // One opaque red pixel and one half-transparent green one; the 128 shows that alpha survives and
  // the colour is not scaled by it.
  const std::vector<uint8_t> pixels = {255, 0, 0, 255, 0, 255, 0, 128};
  auto image = LoadPngFile(write("icon.png", encodePng(2, 1, pixels)), "assets/icon.png");
  ASSERT_TRUE(image.ok()) << image.error().Text();
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(image->height, 1);
  EXPECT_EQ(image->pixels, pixels);
}

TEST_F(PngFiles, FailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    bool create;
    std::string prefix;
  } cases[] = {
      {"missing", {}, false, "failed to open assets/icon.png: open "},
      {"jpeg named png", kJpegStart, true, "failed to decode image: "},
      {"empty file", {}, true, "failed to decode image: "},
      {"png cut short", {}, true, "failed to decode image: "},
  };
  auto full = encodePng(4, 4, std::vector<uint8_t>(64, 7));
  // Fills the last case, so its index must follow the table's order. Half the file still holds the
  // whole signature, so libpng has to notice the damage, not the signature check.
  cases[3].bytes.assign(full.begin(), full.begin() + full.size() / 2);
  for (const auto& c : cases) {
    std::string path = (dir_ / "icon.png").string();
    // Clears the previous case's file, so a case with `create` false finds nothing at the path.
    std::filesystem::remove(path);
    if (c.create) write("icon.png", c.bytes);
    auto image = LoadPngFile(path, "assets/icon.png");
    ASSERT_FALSE(image.ok()) << c.name;
    EXPECT_THAT(image.error().Text(), StartsWith(c.prefix)) << c.name;
  }
}

// The system's own reason must survive the wrapping that names the displayed path.
TEST_F(PngFiles, MissingFileCarriesTheSystemError) {
  auto image = LoadPngFile((dir_ / "nope.png").string(), "assets/icon.png");
  ASSERT_FALSE(image.ok());
  EXPECT_THAT(image.error().Text(), HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace deskhost
