// Character properties without ICU: White_Space is a fixed list, upper case
// comes from the system's invariant locale.
#include <windows.h>

#include <algorithm>
#include <iterator>

#include "flutter/text_editing.h"

namespace deskhost {
namespace {

constexpr char32_t kLastCodePoint = 0x10FFFF;
constexpr char32_t kFirstSupplementary = 0x10000;
constexpr char32_t kHighSurrogateBase = 0xD800;
constexpr char32_t kLowSurrogateBase = 0xDC00;
constexpr int kSurrogateBits = 10;
constexpr char32_t kSurrogateMask = 0x3FF;

struct Range {
  char32_t first;
  char32_t last;
};

// Every code point with the White_Space property; the set has not changed
// since Unicode 6.3.
constexpr Range kWhiteSpace[] = {
    {0x0009, 0x000D}, {0x0020, 0x0020}, {0x0085, 0x0085}, {0x00A0, 0x00A0}, {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

// UTF-16 units of `codepoint`; returns how many.
int ToUtf16(char32_t codepoint, wchar_t (&units)[2]) {
  if (codepoint < kFirstSupplementary) {
    units[0] = static_cast<wchar_t>(codepoint);
    return 1;
  }
  const char32_t v = codepoint - kFirstSupplementary;
  units[0] = static_cast<wchar_t>(kHighSurrogateBase + (v >> kSurrogateBits));
  units[1] = static_cast<wchar_t>(kLowSurrogateBase + (v & kSurrogateMask));
  return 2;
}

bool IsSurrogate(char32_t codepoint) {
  return codepoint >= kHighSurrogateBase && codepoint < kLowSurrogateBase + kSurrogateMask + 1;
}

}  // namespace

bool IsWhiteSpace(char32_t codepoint) {
  return std::any_of(std::begin(kWhiteSpace), std::end(kWhiteSpace), [codepoint](const Range& r) {
    return codepoint >= r.first && codepoint <= r.last;
  });
}

char32_t SimpleUpperCase(char32_t codepoint) {
  if (codepoint > kLastCodePoint || IsSurrogate(codepoint)) return codepoint;
  wchar_t in[2];
  const int in_units = ToUtf16(codepoint, in);
  wchar_t out[2];
  const int out_units = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, in, in_units, out,
                                        static_cast<int>(std::size(out)), nullptr, nullptr, 0);
  // Only a one-to-one mapping counts; anything else leaves the character.
  if (out_units == 1 && !IsSurrogate(out[0])) return out[0];
  if (out_units == 2 && out[0] >= kHighSurrogateBase && out[0] < kLowSurrogateBase &&
      out[1] >= kLowSurrogateBase && out[1] <= kLowSurrogateBase + kSurrogateMask) {
    return kFirstSupplementary +
           ((static_cast<char32_t>(out[0]) - kHighSurrogateBase) << kSurrogateBits) +
           (static_cast<char32_t>(out[1]) - kLowSurrogateBase);
  }
  return codepoint;
}

}  // namespace deskhost
