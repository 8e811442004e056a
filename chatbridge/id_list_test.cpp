/*
 * Checks the conversions and the list reader against tables of text and expected values. A failed
 * row prints its input. The id limit is tested separately, at exactly 1000 ids and at one beyond.
 */
#include "chatbridge/id_list.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace chatbridge {
namespace {

TEST(ParseInteger, ReadsLikeTheCLibrary) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"12", 12},
      {"  \t7", 7},
      {"-5", -5},
      {"+9", 9},
      {"42abc", 42},
      {"a", 0},
      {"", 0},
      {"-", 0},
      {"1 2", 1},
      {"1700000000123", 1700000000123},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInteger64(c.text), c.want) << '"' << c.text << '"';
  }
  // 4294967296 is 2 to the power 32, whose low 32 bits are zero, so a plain cast would give 0 and
  // fail here.
  EXPECT_EQ(ParseInteger32("4294967296"), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(ParseInteger32("-4294967296"), std::numeric_limits<int32_t>::min());
}

TEST(ParseIdList, SkipsEmptyPiecesAndReadsEachInOrder) {
  struct Case {
    const char* text;
    std::vector<int32_t> want;
  };
  // A piece without leading digits still counts as the id 0, as in "a,5", whereas an empty piece
  // adds nothing.
  const Case cases[] = {
      {"12,,13,", {12, 13}},      {"a,5", {0, 5}},     {",,7", {7}}, {"", {}}, {",", {}},
      {" 3, -4 ,x9", {3, -4, 0}}, {"13,12", {13, 12}},
  };
  for (const Case& c : cases) {
    auto got = ParseIdList(c.text, 1000);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << '"' << c.text << '"';
  }
}

TEST(ParseIdList, RefusesMoreIdsThanAllowedButNotEmptyPieces) {
  std::string exactly;
  // The doubled commas add 1000 empty pieces, which must not count towards the limit.
  for (int i = 0; i < 1000; ++i) exactly += std::to_string(i) + ",,";
  auto at_limit = ParseIdList(exactly, 1000);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), 1000u);
  EXPECT_EQ(at_limit->back(), 999);
  EXPECT_FALSE(ParseIdList(exactly + "1000", 1000).has_value());
}

}  // namespace
}  // namespace chatbridge
