#pragma once
// A decoded picture, 8-bit RGBA, rows top to bottom without gaps.

#include <cstdint>
#include <vector>

namespace deskhost {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes
};

}  // namespace deskhost
