#pragma once
// Reading PNG pictures (the only format the window icon may have).

#include <string>
#include <vector>

#include "base/error.h"
#include "flutter/image.h"

namespace deskhost {

// Decodes PNG bytes into 8-bit RGBA. Anything else is an error.
Result<Image> DecodePng(const std::vector<unsigned char>& bytes);

// Opens and decodes a PNG file. Errors read "failed to open <display>: …"
// or "failed to decode image: …", with `display` naming the file.
Result<Image> LoadPngFile(const std::string& path, const std::string& display);

}  // namespace deskhost
