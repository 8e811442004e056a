/*
 * Pins the wire format of the two standard codecs byte for byte, together with the exact wording
 * and type of their errors. Tables of hex text drive the encoder and decoder separately, so a
 * mistake made the same way in both cannot cancel out as it could in a round trip. Further tests
 * cut a rich message at each byte offset and compare messages on both sides of the encoder's
 * size-dependent paths. Changing an expected byte here means changing what the other side of the
 * channel must understand.
 */
#include "flutter/plugin/standard_codec.h"

#include <gtest/gtest.h>

#include "flutter/plugin/flutter_error.h"
#include "testing/hex.h"

namespace deskhost::plugin {
namespace {

using lumora::testing::Hex;
using lumora::testing::ToHex;

// Returning a reference past the temporary shared_ptr relies on Shared() keeping its instance
// alive for the whole process.
const StandardMessageCodec& Codec() { return *StandardMessageCodec::Shared(); }
const StandardMethodCodec& Method() { return *StandardMethodCodec::Shared(); }

// Works on hex text, so the unit "ab" repeated 253 times is 506 characters but stands for 253
// bytes.
std::string Repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The spaces in hex only group the fields for the reader.
struct Golden {
  const char* name;
  CodecValue value;
  std::string hex;
};

// Every kind, sizes at each width boundary and alignment after odd offsets.
std::vector<Golden> Goldens() {
  // Numbers are little-endian and a bigint travels as its hex text. A size below 254 takes one
  // byte, up to 65535 it is fe plus two bytes, and above that ff plus four: 300 is 0x012c, hence
  // fe 2c 01. Padding is counted from the start of the message: a lone float64 has its tag at
  // offset 0 and needs seven zeros to reach offset 8, while inside a one-element list the tag sits
  // at offset 2 and five are enough. Typed lists are padded even when empty.
  return {
      {"null", CodecValue(), "00"},
      {"true", true, "01"},
      {"false", false, "02"},
      {"int32", int32_t{-2}, "03 feffffff"},
      {"int64", int64_t{1} << 40, "04 0000000000010000"},
      {"bigint", BigInt{"-1a"}, "05 03 2d3161"},
      {"float64", 1.5, "06 00000000000000 000000000000f83f"},
      {"empty string", "", "07 00"},
      {"string", "hi", "07 02 6869"},
      {"bytes 253", std::vector<uint8_t>(253, 0xab), "08 fd" + Repeat("ab", 253)},
      {"bytes 254", std::vector<uint8_t>(254, 0xab), "08 fefe00" + Repeat("ab", 254)},
      {"bytes 65535", std::vector<uint8_t>(65535, 1), "08 feffff" + Repeat("01", 65535)},
      {"bytes 65536", std::vector<uint8_t>(65536, 1), "08 ff00000100" + Repeat("01", 65536)},
      {"string 300", std::string(300, 'a'), "07 fe2c01" + Repeat("61", 300)},
      {"empty int32 list", std::vector<int32_t>{}, "09 00 0000"},
      {"int32 list", std::vector<int32_t>{1, -1}, "09 02 0000 01000000 ffffffff"},
      {"empty int64 list", std::vector<int64_t>{}, "0a 00 000000000000"},
      {"int64 list", std::vector<int64_t>{7}, "0a 01 000000000000 0700000000000000"},
      {"float64 list", std::vector<double>{1.5}, "0b 01 000000000000 000000000000f83f"},
      {"list", CodecList{int32_t{1}, "a"}, "0c 02 03 01000000 07 01 61"},
      {"float in list", CodecList{1.5}, "0c 01 06 0000000000 000000000000f83f"},
      {"map", CodecMap{{CodecValue("a"), CodecValue()}}, "0d 01 07 01 61 00"},
  };
}

TEST(StandardMessageCodecTest, EncodesAndDecodesGoldenBytes) {
  for (const Golden& g : Goldens()) {
    // Names the table row in a failure message, since the assertions below are shared by all rows.
    SCOPED_TRACE(g.name);
    auto encoded = Codec().EncodeMessage(g.value);
    // Must be an ASSERT, because the next line dereferences the result; it also ends the test at
    // the first row that fails.
    ASSERT_TRUE(encoded.ok()) << encoded.error();
    // The expected text goes through Hex and back so that its grouping spaces drop out before the
    // comparison.
    EXPECT_EQ(ToHex(*encoded), ToHex(Hex(g.hex)));
    // Decodes the expected bytes, not the ones just encoded, so the decoder is judged on its own.
    auto decoded = Codec().DecodeMessage(Hex(g.hex));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    // Compared apart from the value, so the check on int32 against int64 does not hang on how
    // equality treats the two.
    EXPECT_EQ(decoded->kind(), g.value.kind());
    EXPECT_EQ(*decoded, g.value);
  }
}

// Covers input the encoder would not produce but the decoder accepts. The bigint text is "+0FF"
// and must equal "ff", so the plus sign, the leading zero and the letter case carry no meaning. In
// the duplicate row a map of two entries holds "a" twice, with 1 and then 2, and comes out as a
// single entry holding 2.
TEST(StandardMessageCodecTest, DecodingKeepsWireKindsAndReadsLeniently) {
  struct Case {
    const char* name;
    std::string hex;
    CodecValue want;
  } cases[] = {
      {"int32 stays int32", "03 05000000", int32_t{5}},
      {"int64 stays int64", "04 0500000000000000", int64_t{5}},
      {"trailing bytes ignored", "00 ff ff", CodecValue()},
      {"bigint upper case and plus sign", "05 04 2b 30 46 46", BigInt{"ff"}},
      {"later duplicate key wins", "0d 02 07 01 61 03 01000000 07 01 61 03 02000000",
       CodecMap{{CodecValue("a"), CodecValue(int32_t{2})}}},
      {"null and int keys", "0d 02 00 01 03 07000000 02",
       CodecMap{{CodecValue(), true}, {int32_t{7}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Codec().DecodeMessage(Hex(c.hex));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->kind(), c.want.kind());
    EXPECT_EQ(*decoded, c.want);
  }
}

// A read that finds no bytes at all reports "EOF", and one that finds some but too few reports
// "unexpected EOF": 03 alone gives the first, 03 01 02 the second. Strings, bigints and byte lists
// whose size exceeds what remains report "not enough bytes in buffer" instead.
TEST(StandardMessageCodecTest, DecodingErrorsUseExactWords) {
  const std::string kPrefix = "failed to decode data to message: ";
  // Rows claiming 4 GiB carry a size of ffffffff with hardly any data behind it, and must fail on
  // the missing data. The generic list, for example, reads its one null and then runs out at the
  // second element. The last row nests 600 lists of one element around a null, which is complete
  // input, so only the depth limit can refuse it.
  struct Case {
    const char* name;
    std::string hex;
    std::string want;
  } cases[] = {
      {"empty message", "", "reading value type: EOF"},
      {"tag 14", "0e", "invalid message value type"},
      {"tag 255", "ff", "invalid message value type"},
      {"string shorter than size", "07 0a 61626364",
       "reading byte slice for string: message corrupted: not enough bytes in buffer"},
      {"string size missing", "07", "reading byte slice for string: reading size: EOF"},
      {"string long size cut", "07 fe 01",
       "reading byte slice for string: reading size: unexpected EOF"},
      {"string 4-byte size cut", "07 ff", "reading byte slice for string: reading size: EOF"},
      {"byte list shorter than size", "08 05 01", "message corrupted: not enough bytes in buffer"},
      {"byte list claims 4 GiB", "08 ff ffffffff 00",
       "message corrupted: not enough bytes in buffer"},
      {"bigint not hex", "05 02 7a7a", "invalid binary encoding for bigint"},
      {"bigint empty", "05 00", "invalid binary encoding for bigint"},
      {"bigint sign only", "05 01 2d", "invalid binary encoding for bigint"},
      {"bigint cut", "05 05 31",
       "reading byte slice for bigint: message corrupted: not enough bytes in buffer"},
      {"int32 cut", "03 0102", "unexpected EOF"},
      {"int32 missing", "03", "EOF"},
      {"int64 cut", "04 01020304", "unexpected EOF"},
      {"float64 padding runs out", "06 00", "EOF"},
      {"float64 cut", "06 00000000000000 0000", "unexpected EOF"},
      {"list size missing", "0c", "EOF"},
      {"list long size cut", "0c ff 0000", "unexpected EOF"},
      {"list element missing", "0c 02 00", "reading value type: EOF"},
      {"list claims 4 GiB elements", "0c ff ffffffff 00", "reading value type: EOF"},
      {"map value missing", "0d 01 00", "reading value type: EOF"},
      {"map size missing", "0d", "EOF"},
      {"typed list size missing", "0a", "EOF"},
      {"int32 list claims 4 GiB", "09 ff ffffffff", "EOF"},
      {"int64 list claims 4 GiB", "0a ff ffffffff 0000 01", "unexpected EOF"},
      {"int64 list cut", "0a 02 000000000000 0100000000000000 02", "unexpected EOF"},
      {"list as map key", "0d 01 0c 00 00", "invalid map key type: list"},
      {"map as map key", "0d 01 0d 00 00", "invalid map key type: map"},
      {"byte list as map key", "0d 01 08 00 00", "invalid map key type: []uint8"},
      {"too deep", Repeat("0c01", 600) + "00", "message nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Codec().DecodeMessage(Hex(c.hex));
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().Text(), kPrefix + c.want);
    // Out of data and malformed input stay apart.
    const bool malformed = c.want.find("invalid") != std::string::npos ||
                           c.want.find("too deeply") != std::string::npos;
    // A payload shorter than its stated size counts as end of data, although its text says
    // "corrupted". The expectation is derived from the words of the row, so a new malformed case
    // must contain "invalid" or "too deeply" to be sorted correctly.
    EXPECT_EQ(decoded.error().IsEndOfData(), !malformed);
  }
}

// The outer list is supported and its element is not, so the encoder has to report the kind it met
// while descending. The typed error must stay reachable through the "failed to encode message"
// prefix.
TEST(StandardMessageCodecTest, UnsupportedKindIsMessageTypeError) {
  auto encoded = Codec().EncodeMessage(CodecList{JsonText{"{}"}});
  ASSERT_FALSE(encoded.ok());
  EXPECT_EQ(encoded.error().Text(),
            "failed to encode message: invalid type provided to message codec: type JsonText is "
            "not supported by StandardMessageCodec");
  EXPECT_NE(encoded.error().As<MessageTypeError>(), nullptr);
  // A BigInt can hold text that is not hex, so it is the encoder that has to refuse it.
  EXPECT_FALSE(Codec().EncodeMessage(BigInt{"xyz"}).ok());
  // A list is a valid value but not a valid key. The "(map key)" in the expected text tells the
  // two uses apart, and the decoder refuses the same key.
  auto list_key = Codec().EncodeMessage(CodecMap{{CodecValue(CodecList{}), CodecValue()}});
  ASSERT_FALSE(list_key.ok());
  EXPECT_NE(list_key.error().As<MessageTypeError>(), nullptr);
  EXPECT_EQ(list_key.error().Text(),
            "failed to encode message: invalid type provided to message codec: type list (map "
            "key) is not supported by StandardMessageCodec");
}

TEST(StandardMethodCodecTest, GoldenCallsAndEnvelopes) {
  auto call = Method().EncodeMethodCall(MethodCall("x", 1.5));
  ASSERT_TRUE(call.ok());
  // A call is the name as an ordinary string value followed by the arguments, with no flag byte.
  // The name fills offsets 0 to 2 and the float tag offset 3, so four zeros bring the number to
  // offset 8.
  EXPECT_EQ(ToHex(*call), ToHex(Hex("07 01 78 06 00000000 000000000000f83f")));
  auto decoded_call = Method().DecodeMethodCall(*call);
  ASSERT_TRUE(decoded_call.ok()) << decoded_call.error();
  EXPECT_EQ(decoded_call->method, "x");
  EXPECT_EQ(decoded_call->arguments, CodecValue(1.5));

  auto success = Method().EncodeSuccessEnvelope(1.5);
  ASSERT_TRUE(success.ok());
  // The flag byte counts towards alignment: the float tag lands at offset 1, so six zeros follow
  // it instead of the seven a bare message has.
  EXPECT_EQ(ToHex(*success), ToHex(Hex("00 06 000000000000 000000000000f83f")));
  auto result = Method().DecodeEnvelope(*success);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, CodecValue(1.5));

  auto error = Method().EncodeErrorEnvelope("E1", "msg", 1.5);
  ASSERT_TRUE(error.ok());
  // Flag 01, then code, message and details as three values in a row. The flag and both strings
  // take 10 bytes, the float tag sits at offset 10, and five zeros lead to offset 16.
  EXPECT_EQ(ToHex(*error), ToHex(Hex("01 07 02 4531 07 03 6d7367 06 0000000000 000000000000f83f")));
  auto failed = Method().DecodeEnvelope(*error);
  // The envelope decoded correctly, yet the Result is a failure, because it reports the error the
  // envelope carries.
  ASSERT_FALSE(failed.ok());
  const FlutterError* fe = failed.error().As<FlutterError>();
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Code(), "E1");
  EXPECT_EQ(fe->Message(), "msg");
  EXPECT_EQ(fe->Details(), CodecValue(1.5));
  EXPECT_EQ(failed.error().Text(), "Error E1 in Flutter: msg (1.5)");
}

// The two zero bytes after the code are a null message and null details. Null is accepted for the
// message and read as an empty string; a null code is refused, as the table below shows.
TEST(StandardMethodCodecTest, ErrorEnvelopeWithNullMessageHasEmptyMessage) {
  auto failed = Method().DecodeEnvelope(Hex("01 07 02 4531 00 00"));
  ASSERT_FALSE(failed.ok());
  const FlutterError* fe = failed.error().As<FlutterError>();
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Code(), "E1");
  EXPECT_EQ(fe->Message(), "");
  EXPECT_TRUE(fe->Details().IsNull());
}

TEST(StandardMethodCodecTest, DecodingErrorsUseExactWords) {
  struct Case {
    const char* name;
    // Picks the decoder: true for DecodeEnvelope, false for DecodeMethodCall.
    bool envelope;
    std::string hex;
    std::string want;
  } cases[] = {
      {"call empty", false, "", "failed to decode method name: reading value type: EOF"},
      {"call name not string", false, "03 01000000 00", "decoded method name is not a string"},
      {"call arguments missing", false, "07 01 78",
       "failed decoding method arguments: reading value type: EOF"},
      {"call arguments bad tag", false, "07 01 78 20",
       "failed decoding method arguments: invalid message value type"},
      {"envelope empty", true, "", "failed reading envelope flag: EOF"},
      {"envelope flag 2", true, "02 00", "unknown envelope flag"},
      {"result missing", true, "00", "failed to decode result: reading value type: EOF"},
      {"code missing", true, "01", "failed to decode error code: reading value type: EOF"},
      {"code not string", true, "01 00 00 00", "decoded error code is not a string"},
      {"message missing", true, "01 07 01 45",
       "failed to decode error message: reading value type: EOF"},
      {"message not string", true, "01 07 01 45 03 01000000 00",
       "decoded error message is not a string"},
      {"details missing", true, "01 07 01 45 00",
       "failed to decode error details: reading value type: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.envelope) {
      auto r = Method().DecodeEnvelope(Hex(c.hex));
      ASSERT_FALSE(r.ok());
      // A damaged envelope must not pass for an error sent by the peer, not even when the code and
      // message were already read and only the details are missing.
      EXPECT_EQ(r.error().As<FlutterError>(), nullptr);
      EXPECT_EQ(r.error().Text(), c.want);
    } else {
      auto r = Method().DecodeMethodCall(Hex(c.hex));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

// Unlike EncodeMessage, none of these adds "failed to encode message". A call puts its own prefix
// before the type error, while both envelope encoders pass it on unchanged.
TEST(StandardMethodCodecTest, EncoderErrorsAreWrappedOnlyForCalls) {
  const std::string kTypeError =
      "invalid type provided to message codec: type JsonText is not supported by "
      "StandardMessageCodec";
  auto call = Method().EncodeMethodCall(MethodCall("m", JsonText{"1"}));
  ASSERT_FALSE(call.ok());
  EXPECT_EQ(call.error().Text(), "failed writing methodcall arguments: " + kTypeError);
  auto success = Method().EncodeSuccessEnvelope(JsonText{"1"});
  ASSERT_FALSE(success.ok());
  EXPECT_EQ(success.error().Text(), kTypeError);
  auto error = Method().EncodeErrorEnvelope("c", "m", JsonText{"1"});
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().Text(), kTypeError);
}

// A value touching every kind, with alignment after odd offsets.
CodecValue Rich() {
  // The keys vary in kind as well: string, int32, int64, float64 and null. The 300-character
  // string needs a size of three bytes, so some cuts in the tests below fall inside a size.
  return CodecMap{
      {CodecValue("list"), CodecList{true, false, CodecValue(), int32_t{-7}, int64_t{1} << 50,
                                     BigInt{"123abc"}, 2.25, "text"}},
      {CodecValue(int32_t{3}), std::vector<uint8_t>{1, 2, 3}},
      {CodecValue(int64_t{4}), std::vector<int32_t>{1, 2, 3}},
      {CodecValue(2.5), std::vector<int64_t>{-1, 5}},
      {CodecValue("f"), std::vector<double>{0.5, -8.0}},
      {CodecValue(), CodecMap{{CodecValue("k"), std::string(300, 'z')}}},
  };
}

// A message cut at any byte runs out of data: never a crash, never a value,
// never one of the malformed-input errors.
void ExpectEveryCutRunsOutOfData(const Bytes& whole,
                                 const std::function<Result<CodecValue>(ByteView)>& decode) {
  // Shows first that the uncut message decodes, since otherwise failing on the cuts would prove
  // nothing.
  ASSERT_TRUE(decode(whole).ok());
  // Starts at 0 to include the empty message and stops one byte short of the whole.
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    // A separate vector of n bytes, so that a decoder ignoring the view's length would leave the
    // buffer instead of finding the rest of the message.
    Bytes cut(whole.begin(), whole.begin() + n);
    auto r = decode(cut);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().IsEndOfData()) << r.error().Text();
  }
}

TEST(StandardCodecCutTest, EveryCutOfAValidMessageRunsOutOfData) {
  auto message = Codec().EncodeMessage(Rich());
  ASSERT_TRUE(message.ok());
  ExpectEveryCutRunsOutOfData(*message, [](ByteView b) { return Codec().DecodeMessage(b); });

  auto call = Method().EncodeMethodCall(MethodCall("method", Rich()));
  ASSERT_TRUE(call.ok());
  // The helper expects a CodecValue, so only the arguments are handed on; the macro returns early
  // with the decoder's error, which keeps its end-of-data mark visible to the helper.
  ExpectEveryCutRunsOutOfData(*call, [](ByteView b) -> Result<CodecValue> {
    DESKHOST_ASSIGN_OR_RETURN(MethodCall c, Method().DecodeMethodCall(b));
    return c.arguments;
  });

  auto success = Method().EncodeSuccessEnvelope(Rich());
  ASSERT_TRUE(success.ok());
  ExpectEveryCutRunsOutOfData(*success, [](ByteView b) { return Method().DecodeEnvelope(b); });

  auto error = Method().EncodeErrorEnvelope("code", "message", Rich());
  ASSERT_TRUE(error.ok());
  ExpectEveryCutRunsOutOfData(*error, [](ByteView b) -> Result<CodecValue> {
    auto r = Method().DecodeEnvelope(b);
    // A complete error envelope is a failed Result by design. Turning the FlutterError into a
    // value lets the uncut message pass, and makes a cut that still yields a FlutterError count as
    // a wrongly accepted message.
    if (!r.ok() && r.error().As<FlutterError>() != nullptr) return CodecValue("flutter error");
    return r;
  });
}

TEST(StandardCodecCutTest, RoundTripsTheRichValue) {
  auto message = Codec().EncodeMessage(Rich());
  ASSERT_TRUE(message.ok());
  auto decoded = Codec().DecodeMessage(*message);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, Rich());
}

// Short messages and long ones take different ways through the encoder;
// the bytes must not depend on which, including a float's alignment padding
// and the size's wider forms, on either side of the switch-over.
TEST(StandardMessageCodecTest, LongAndShortMessagesEncodeAlike) {
  // 253 and 254 lie on either side of the first size change, and 70000 needs the four-byte form.
  // The values from 2030 to 2050 surround the encoder's switch-over; at 2030 the complete message
  // is exactly 2048 bytes long.
  for (size_t n : {size_t{0}, size_t{253}, size_t{254}, size_t{2030}, size_t{2036}, size_t{2037},
                   size_t{2038}, size_t{2048}, size_t{2050}, size_t{70000}}) {
    const std::vector<uint8_t> bytes(n, 0xAB);
    CodecList list{CodecValue(bytes), CodecValue(1.5)};
    // The expected bytes are built by hand, independently of the encoder. For n = 254 the headers
    // and data take 260 bytes, the float tag makes 261, three zeros pad to 264, and the number
    // ends the message at 272.
    Bytes want = {12, 2, 8};  // list of two; a byte list of n bytes
    if (n < 254) {
      want.push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xFFFF) {
      // Low byte first: 2030 is 0x07EE and becomes FE EE 07.
      want.insert(want.end(), {254, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
    } else {
      want.insert(want.end(), {255, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                               static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)});
    }
    want.insert(want.end(), bytes.begin(), bytes.end());
    want.push_back(6);  // float64, aligned to 8 from the message's start
    while (want.size() % 8 != 0) want.push_back(0);
    const double v = 1.5;
    // Copies the double as it lies in memory, which equals the wire order on a little-endian host.
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    want.insert(want.end(), p, p + 8);

    auto encoded = Codec().EncodeMessage(CodecValue(list));
    ASSERT_TRUE(encoded.ok()) << n;
    EXPECT_EQ(*encoded, want) << n;
    // Checks capacity and not just size, because a vector grown by appending can hold the right
    // bytes and still carry spare room.
    EXPECT_EQ(encoded->capacity(), want.size()) << "one exactly sized buffer, n = " << n;
    auto decoded = Codec().DecodeMessage(*encoded);
    ASSERT_TRUE(decoded.ok()) << n;
    EXPECT_EQ(*decoded, CodecValue(list)) << n;
  }
}

}  // namespace
}  // namespace deskhost::plugin
