#include "plugins/veskcloud/result_text.h"

#include <cstdint>

namespace lumora::plugins::veskcloud {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool isContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The number of bytes a sequence led by `lead` has, 0 for a byte that
// cannot lead; `low`/`high` bound the second byte, which is where overlong
// forms, surrogates and values past U+10FFFF show.
int sequenceLength(uint8_t lead, uint8_t* low, uint8_t* high) {
  *low = 0x80;
  *high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (lead == 0xE0) *low = 0xA0;
    if (lead == 0xED) *high = 0x9F;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) *low = 0x90;
    if (lead == 0xF4) *high = 0x8F;
    return 4;
  }
  return 0;
}

}  // namespace

std::string ValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    uint8_t low, high;
    const int length = sequenceLength(lead, &low, &high);
    if (length == 1) {
      out.push_back(bytes[i++]);
      continue;
    }
    if (length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a shortfall is one ill-formed
    // subpart, replaced once.
    size_t taken = 1;
    while (taken < static_cast<size_t>(length) && i + taken < bytes.size()) {
      const auto b = static_cast<uint8_t>(bytes[i + taken]);
      const bool fits = taken == 1 ? (b >= low && b <= high) : isContinuation(b);
      if (!fits) break;
      ++taken;
    }
    if (taken == static_cast<size_t>(length)) {
      out.append(bytes.substr(i, taken));
    } else {
      out.append(kReplacement);
    }
    i += taken;
  }
  return out;
}

}  // namespace lumora::plugins::veskcloud
