/*
 * Reads a PNG file whole into memory and decodes it to RGBA with libpng's simplified API. Failures
 * come back as errors whose outer text tells opening or reading apart from decoding.
 */
#include "flutter/png_image.h"

#include <png.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace deskhost {

Result<Image> DecodePng(const std::vector<unsigned char>& bytes) {
  // The size test comes first because the comparison reads 8 bytes.
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
    return Error("not a PNG image");
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    return Error(png.message);
  }
  png.format = PNG_FORMAT_RGBA;
  Image image;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  // The size macro depends on png.format, so the format is set before it: 2 by 1 pixels in RGBA
  // take 8 bytes.
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    // Copies the message before the image is freed.
    Error error(png.message);
    png_image_free(&png);
    return error;
  }
  return image;
}

Result<Image> LoadPngFile(const std::string& path, const std::string& display) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error("open " + path + ": " + std::strerror(errno)).Wrap("failed to open " + display);
  }
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (in.bad()) {
    return Error("read " + path + ": " + std::strerror(errno)).Wrap("failed to open " + display);
  }
  auto image = DecodePng(bytes);
  if (!image.ok()) return image.error().Wrap("failed to decode image");
  return image;
}

}  // namespace deskhost
