/*
 * Runs Utf8ToGbk over a table of named byte strings and compares the whole output. The rows cover
 * plain ASCII, characters with a GBK form, characters without one and broken UTF-8, where the
 * number of substitutes shows how many bytes each error costs.
 */
#include "host_services/gbk.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace deskhost::host_services {
namespace {

struct GbkCase {
  // Also becomes part of the test's name, so it must be unique in the table and hold only
  // characters gtest accepts there.
  const char* name;
  std::string utf8;
  std::string gbk;
};

void PrintTo(const GbkCase& c, std::ostream* os) { *os << c.name; }

class GbkTest : public ::testing::TestWithParam<GbkCase> {};

TEST_P(GbkTest, Converts) { EXPECT_EQ(Utf8ToGbk(GetParam().utf8), GetParam().gbk); }

// The encoded surrogate has the shape of a three-byte sequence, so the encoder gets it whole,
// refuses it, and one 1A comes out. In CutSequenceAtEnd, E4 calls for three bytes but two remain,
// so it costs one 1A, and B8, which cannot start a sequence, costs a second. In
// LeadByteBeforeChinese only the first E4 is replaced, and E4 B8 AD after it converts as usual.
INSTANTIATE_TEST_SUITE_P(
    Table, GbkTest,
    ::testing::Values(GbkCase{"Empty", "", ""},
                      GbkCase{"Ascii", "Login - page 1", "Login - page 1"},
                      GbkCase{"CommonChinese", "\xE4\xB8\xAD\xE6\x96\x87",
                              "\xD6\xD0\xCE\xC4"},  // 中文
                      GbkCase{"Greeting", "\xE4\xBD\xA0\xE5\xA5\xBD", "\xC4\xE3\xBA\xC3"},  // 你好
                      GbkCase{"EmojiIsSubstituted", "\xF0\x9F\x98\x80", "\x1A"},            // 😀
                      GbkCase{"PinyinLetter", "\xC3\xA9", "\xA8\xA6"},                      // é
                      GbkCase{"BoxDrawing", "\xE2\x94\x80", "\xA9\xA4"},                    // ─
                      // No look-alike stands in for a letter GBK lacks.
                      GbkCase{"LetterOutsideGbk", "x\xC3\x80y", "x\x1Ay"},  // xÀy
                      GbkCase{"TradeMarkSign", "\xE2\x84\xA2", "\x1A"},     // ™
                      // An encoded surrogate is malformed UTF-8, byte by byte.
                      GbkCase{"EncodedSurrogate", "\xED\xA0\x80", "\x1A"},
                      GbkCase{"EmojiAmidText",
                              "a\xF0\x9F\x98\x80\xE4\xB8\xAD"
                              "b",
                              "a\x1A\xD6\xD0"
                              "b"},  // a😀中b
                      GbkCase{"MalformedLeadByte", "x\xFFy", "x\x1Ay"},
                      GbkCase{"CutSequenceAtEnd", "ok\xE4\xB8", "ok\x1A\x1A"},
                      GbkCase{"LeadByteBeforeAscii", "\xE4xy", "\x1Axy"},
                      GbkCase{"LeadByteBeforeChinese", "\xE4\xE4\xB8\xAD", "\x1A\xD6\xD0"}),
    [](const ::testing::TestParamInfo<GbkCase>& info) { return info.param.name; });

}  // namespace
}  // namespace deskhost::host_services
