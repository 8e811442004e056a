/*
 * Checks the string codec in both directions, then its UTF-8 validator directly. The failure tests
 * pin the exact wording, and whether an error is a MessageTypeError or a plain encoding error.
 */
#include "flutter/plugin/string_codec.h"

#include <gtest/gtest.h>

#include "flutter/plugin/flutter_error.h"

namespace deskhost::plugin {
namespace {

const StringCodec& Codec() { return *StringCodec::Shared(); }

TEST(StringCodecTest, EncodesStringsAndNull) {
  auto text = Codec().EncodeMessage("AppLifecycleState.resumed \xc3\xa9");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(std::string(text->begin(), text->end()), "AppLifecycleState.resumed \xc3\xa9");
  // Null becomes a successful empty result, not a failure.
  auto null = Codec().EncodeMessage(CodecValue());
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->empty());
}

TEST(StringCodecTest, EncodingFailures) {
  auto wrong = Codec().EncodeMessage(int32_t{1});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Text(),
            "invalid type provided to message codec: expected message to be of type string");
  ASSERT_NE(wrong.error().As<MessageTypeError>(), nullptr);
  // The hint is the bare reason; the general prefix seen above appears only in Text().
  EXPECT_EQ(wrong.error().As<MessageTypeError>()->hint(), "expected message to be of type string");

  // The value has the right type but FF cannot occur in UTF-8, so this takes the second refusal in
  // the encoder.
  auto invalid = Codec().EncodeMessage(std::string("\xff"));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().Text(),
            "error encoding message to bytes, string message is not valid UTF-8 encoded");
}

TEST(StringCodecTest, Decoding) {
  auto empty = Codec().DecodeMessage({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->IsNull());
  const Bytes abc{'a', 'b', 'c'};
  auto text = Codec().DecodeMessage(abc);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, CodecValue("abc"));
  // C3 announces a two-byte character, but 28 is no continuation byte.
  const Bytes bad{0xc3, 0x28};
  auto invalid = Codec().DecodeMessage(bad);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().Text(),
            "error decoding bytes to message, bytes are not valid UTF-8 encoded");
}

TEST(StringCodecTest, Utf8Validation) {
  struct Case {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe4\xb8\xad", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc0\x80", false},          // overlong
      {"\xe0\x80\x80", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe4\xb8", false},          // cut short
      {"\x80", false},              // stray continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Each row converts from a C string, whose length ends at the first zero byte, so a case
    // containing a zero byte would need an explicit length.
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace deskhost::plugin
