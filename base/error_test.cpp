/*
 * Checks the text and lookups of error chains, and drives the early-return macros through small
 * helpers that fail on negative input.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace deskhost {
namespace {

Result<int> Parse(int v) {
  if (v < 0) return Error("negative");
  return v * 2;
}

// Twice(3) parses 3 to 6 and then 6 to 12. Twice(-1) leaves at the first macro, with "parsing
// first" put before the parse error.
Result<int> Twice(int v) {
  DESKHOST_ASSIGN_OR_WRAP(int a, Parse(v), "parsing first");
  DESKHOST_ASSIGN_OR_RETURN(int b, Parse(a));
  return b;
}

// The parsed value is dropped; only a failure gets through.
Status Check(int v) {
  DESKHOST_TRY_WRAP(Parse(v), "checking");
  return Ok();
}

TEST(ErrorTest, WrapReadsContextColonCause) {
  Error e = Error::EndOfData().Wrap("reading value type").Wrap("failed to decode data to message");
  EXPECT_EQ(e.Text(), "failed to decode data to message: reading value type: EOF");
  EXPECT_EQ(e.words(), "failed to decode data to message");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->Text(), "reading value type: EOF");
  // The kind sits two layers down, so this passes only if the lookup walks the whole chain.
  EXPECT_TRUE(e.Is(ErrorKind::kEndOfData));
  EXPECT_FALSE(e.Is(ErrorKind::kUnexpectedEndOfData));
  EXPECT_TRUE(e.IsEndOfData());
  EXPECT_FALSE(Error("malformed").IsEndOfData());
  EXPECT_EQ(Error::UnexpectedEndOfData().Text(), "unexpected EOF");
}

TEST(ErrorTest, CodeIsFoundThroughWrapping) {
  Error coded = Error::WithCode("E42", "bad thing").Wrap("ctx");
  ASSERT_NE(coded.code(), nullptr);
  EXPECT_EQ(*coded.code(), "E42");
  EXPECT_EQ(coded.Text(), "ctx: bad thing");
  EXPECT_EQ(Error("plain").code(), nullptr);
}

TEST(ErrorTest, EarlyReturnHelpers) {
  EXPECT_EQ(*Twice(3), 12);
  EXPECT_EQ(Twice(-1).error().Text(), "parsing first: negative");
  EXPECT_TRUE(Check(1).ok());
  EXPECT_EQ(Check(-1).error().Text(), "checking: negative");
}

}  // namespace
}  // namespace deskhost
