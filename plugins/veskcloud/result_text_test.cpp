#include "plugins/veskcloud/result_text.h"

#include <gtest/gtest.h>

#include <string>

namespace lumora::plugins::veskcloud {
namespace {

TEST(ValidUtf8, KeepsWellFormedTextAndReplacesEachIllFormedPartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain {\"a\":1}", "plain {\"a\":1}"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},      // never a lead byte
      {"\x80\x80", r + r},  // stray continuations
      {"\xC3", r},          // cut at the end
      {"\xE4\xB8"
       "x",
       r + "x"},                            // cut before an ASCII byte
      {"\xC0\xAF", r + r},                  // overlong lead
      {"\xE0\x80\xAF", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xF0\x9F\x98", r},                  // four-byte form cut short
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUtf8(c.in), c.want) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace lumora::plugins::veskcloud
