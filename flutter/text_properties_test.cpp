// The two character properties text editing needs, which come from ICU on
// Linux and from a fixed list and the system's upper-casing on Windows:
// both sides must agree on these.
#include <gtest/gtest.h>

#include "flutter/text_editing.h"

namespace deskhost {
namespace {

TEST(TextProperties, WhiteSpaceIsTheUnicodeProperty) {
  const struct {
    char32_t codepoint;
    bool white;
  } cases[] = {
      {U'\t', true},   {U'\n', true},   {U'\r', true},     {U' ', true},   {0x0085, true},
      {0x00A0, true},  {0x1680, true},  {0x2000, true},    {0x200A, true}, {0x2028, true},
      {0x2029, true},  {0x202F, true},  {0x205F, true},    {0x3000, true}, {U'a', false},
      {0x200B, false},  // zero-width space is not white space
      {0x180E, false},  // Mongolian vowel separator left the set in Unicode 6.3
      {0xFEFF, false}, {0x001F, false}, {0x110000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWhiteSpace(c.codepoint), c.white) << std::hex << static_cast<uint32_t>(c.codepoint);
  }
}

TEST(TextProperties, UpperCaseIsOneToOne) {
  const struct {
    char32_t in;
    char32_t out;
  } cases[] = {
      {U'a', U'A'},         {U'z', U'Z'}, {U'A', U'A'}, {U'1', U'1'}, {0x00E9, 0x00C9},  // é
      {0x03C9, 0x03A9},                                                                  // ω
      {0x044F, 0x042F},                                                                  // я
      {0x00DF, 0x00DF},  // ß has no single upper-case letter
      {0x4E2D, 0x4E2D},  // 中 has no case
      {0xD800, 0xD800},  // a lone surrogate stays
      {0x110000, 0x110000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(SimpleUpperCase(c.in)), static_cast<uint32_t>(c.out))
        << std::hex << static_cast<uint32_t>(c.in);
  }
}

}  // namespace
}  // namespace deskhost
