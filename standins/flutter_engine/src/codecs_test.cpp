// Engine-side codecs against golden bytes, and the decoders against cut and
// spoiled input.
#include "codecs.h"

#include <gtest/gtest.h>

#include "bytes.h"
#include "standard_codec.h"

namespace standin {
namespace {

// Uses EXPECT because gtest's ASSERT macros return void and cannot be used in a function with a
// result. The text is printed to show which literal is wrong.
rapidjson::Document Json(const char* text) {
  rapidjson::Document d;
  d.Parse(text);
  EXPECT_FALSE(d.HasParseError()) << text;
  return d;
}

std::string Hex(const Bytes& b) { return ToHex(b); }
// A bad literal fails the test but yields an empty buffer, so the optional is not dereferenced
// while empty. Blanks are ignored, which lets the tables group digits.
Bytes Unhex(const char* text) {
  auto b = FromHex(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes());
}

// Each row pairs typed JSON with its exact bytes and is checked in both directions. For 1.5, seven
// zero bytes follow the tag so that the double starts at offset 8.
TEST(StandardCodecTest, ValuesEncodeToGoldenBytes) {
  struct Case {
    const char* json;
    const char* hex;
  } cases[] = {
      {"null", "00"},
      {"true", "01"},
      {"false", "02"},
      {"\"\"", "0700"},
      {"7", "0307000000"},
      {"{\"$int64\":-2}", "04feffffffffffffff"},
      {"1.5", "06 00000000000000 000000000000f83f"},
      {"{\"$int32list\":[]}", "09000000"},
      {"{\"$int64list\":[1]}", "0a01 000000000000 0100000000000000"},
      {"{\"$bigint\":\"-1F\"}", "05032d3166"},
      {"{\"$bytes\":\"0102\"}", "08020102"},
      {"[1,\"a\"]", "0c0203010000000701 61"},
      {"{\"k\":null}", "0d0107016b00"},
      {"{\"$map\":[[1,true]]}", "0d01030100000001"},
      {"{\"$float64list\":[2.0]}", "0b01000000000000 0000000000000040"},
  };
  for (const auto& c : cases) {
    Bytes out;
    std::string error;
    ASSERT_TRUE(WriteStandardValue(Json(c.json), out, &error)) << c.json << ": " << error;
    // The expected text goes through Unhex and Hex to drop its blanks before the strings are
    // compared.
    EXPECT_EQ(Hex(Unhex(c.hex)), Hex(out)) << c.json;
    // And back: the decoder gives the same typed JSON (bigint case aside,
    // which is written lower case).
    StandardReader r(out.data(), out.size());
    rapidjson::Document back;
    ASSERT_TRUE(r.ReadValue(back, back.GetAllocator(), &error)) << c.json << ": " << error;
    if (std::string(c.json).find("bigint") == std::string::npos) {
      // RapidJSON compares objects without regard to member order, so only keys and values have to
      // match.
      EXPECT_EQ(Json(c.json), back) << c.json << " came back as " << ToJsonText(back);
    }
  }
}

// Covers both sides of each change in size format: 253 fits in one byte, 254 needs fe and two
// bytes, 65536 needs ff and four. The low byte comes first, so 300 = 0x012c is fe 2c 01.
TEST(StandardCodecTest, SizesUseOneThreeOrFiveBytes) {
  struct Case {
    size_t size;
    const char* prefix;  // after the tag
  } cases[] = {
      {253, "fd"}, {254, "fefe00"}, {300, "fe2c01"}, {65535, "feffff"}, {65536, "ff00000100"}};
  for (const auto& c : cases) {
    rapidjson::Document d;
    std::string s(c.size, 'x');
    d.SetString(s.c_str(), static_cast<rapidjson::SizeType>(s.size()), d.GetAllocator());
    Bytes out;
    ASSERT_TRUE(WriteStandardValue(d, out, nullptr));
    // Two hex digits make a byte. For 300 the prefix "fe2c01" is 3 bytes, so 4 bytes are compared
    // with the tag and the whole output is 1 + 3 + 300 = 304.
    EXPECT_EQ(std::string("07") + c.prefix,
              Hex(Bytes(out.begin(), out.begin() + 1 + std::strlen(c.prefix) / 2)));
    EXPECT_EQ(1 + std::strlen(c.prefix) / 2 + c.size, out.size());
  }
}

// Padding must count from the start of the whole message, not from the start of each value.
TEST(StandardCodecTest, MethodCallAndEnvelopesAlignFromTheirFirstByte) {
  Bytes call;
  ASSERT_TRUE(EncodeOutgoing(CodecKind::kStandardMethod, Json(R"({"method":"x","args":1.5})"),
                             &call, nullptr));
  // The name and the double's tag take offsets 0 to 3, so four zero bytes bring the double to
  // offset 8.
  EXPECT_EQ(
      "07017806"
      "00000000"
      "000000000000f83f",
      Hex(call));

  Bytes env;
  ASSERT_TRUE(EncodeReply(CodecKind::kStandardMethod, Json(R"({"result":1.5})"), &env, nullptr));
  // The flag and the tag take two bytes, so six zero bytes follow instead of the seven a bare 1.5
  // gets.
  EXPECT_EQ("0006000000000000000000000000f83f", Hex(env));
  rapidjson::Document d;
  EXPECT_EQ(Json(R"({"result":1.5})"),
            DecodeReply(CodecKind::kStandardMethod, env, d.GetAllocator()));

  ASSERT_TRUE(EncodeReply(CodecKind::kStandardMethod,
                          Json(R"({"error":{"code":"E","message":null,"details":3}})"), &env,
                          nullptr));
  // The first 14 digits are the flag, "E", the empty message and the tag of the details; the
  // inserted blank only sets off the number.
  EXPECT_EQ("01070145070003 03000000", Hex(env).substr(0, 14) + " " + Hex(env).substr(14));
  EXPECT_EQ(Json(R"({"error":{"code":"E","message":"","details":3}})"),
            DecodeReply(CodecKind::kStandardMethod, env, d.GetAllocator()));
  EXPECT_EQ(Json(R"({"not_implemented":true})"),
            DecodeReply(CodecKind::kStandardMethod, {}, d.GetAllocator()));
}

TEST(StandardCodecTest, DecodersReportCutAndSpoiledInputWithoutReadingPastIt) {
  Bytes whole;
  ASSERT_TRUE(EncodeOutgoing(
      CodecKind::kStandardMethod,
      Json(R"({"method":"m","args":{"a":[1,{"$int64":2},2.5,{"$int32list":[1,2]},"txt"]}})"),
      &whole, nullptr));
  rapidjson::Document d;
  // Starts at 1 because zero bytes decode to "empty", not to an error. The first byte of a prefix
  // is 07, which is no envelope flag either, so the second attempt in DecodeIncoming cannot rescue
  // it.
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    Bytes part(whole.begin(), whole.begin() + cut);
    auto v = DecodeIncoming(CodecKind::kStandardMethod, part, d.GetAllocator());
    EXPECT_TRUE(v.HasMember("decode_error")) << "cut at " << cut;
  }
  // The uncut bytes must decode, which shows that the failures above come from the cutting.
  auto ok = DecodeIncoming(CodecKind::kStandardMethod, whole, d.GetAllocator());
  ASSERT_TRUE(ok.HasMember("method")) << ToJsonText(ok);
  EXPECT_STREQ("m", ok["method"].GetString());

  // In order: an unknown tag, a string claiming 10 bytes with 4 present, a bigint whose text "zz"
  // is not hex, and no bytes at all.
  struct Bad {
    const char* hex;
    const char* words;
  } bad[] = {
      {"0e", "invalid message value type"},
      {"070a61626364", "message corrupted: not enough bytes in buffer"},
      {"05027a7a", "invalid binary encoding for bigint"},
      {"", "failed to decode data to message"},
  };
  for (const auto& b : bad) {
    auto v = DecodeIncoming(CodecKind::kStandardMessage, Unhex(b.hex), d.GetAllocator());
    ASSERT_TRUE(v.HasMember("decode_error")) << b.hex;
    // Looks for a part of the text because DecodeValue puts its own words in front of the
    // reader's.
    EXPECT_NE(std::string::npos, std::string(v["decode_error"].GetString()).find(b.words))
        << v["decode_error"].GetString();
  }
  // A list as a map key is refused.
  auto v = DecodeIncoming(CodecKind::kStandardMessage, Unhex("0d010c0000"), d.GetAllocator());
  EXPECT_TRUE(v.HasMember("decode_error"));
  // A repeated key keeps the later value.
  v = DecodeIncoming(CodecKind::kStandardMessage, Unhex("0d02070161030100000007016103020000 00"),
                     d.GetAllocator());
  EXPECT_EQ(Json(R"({"value":{"a":2}})"), v);
}

TEST(JsonAndStringCodecTest, EnvelopesCallsAndText) {
  rapidjson::Document d;
  Bytes b;
  ASSERT_TRUE(EncodeOutgoing(CodecKind::kJsonMethod,
                             Json(R"({"method":"pushRoute","args":"/chat"})"), &b, nullptr));
  EXPECT_EQ(R"({"method":"pushRoute","args":"/chat"})", std::string(b.begin(), b.end()));

  // Results are allocated from `d`, so they stay valid for the whole test.
  auto reply = [&](const char* text) {
    std::string s = text;
    return DecodeReply(CodecKind::kJsonMethod, Bytes(s.begin(), s.end()), d.GetAllocator());
  };
  EXPECT_EQ(Json(R"({"result":{"text":"hi"}})"), reply(R"([{"text":"hi"}])"));
  EXPECT_EQ(Json(R"({"error":{"code":"E1","message":"","details":{"a":1}}})"),
            reply(R"(["E1",null,{"a":1}])"));
  // Two elements match neither the success form (1) nor the error form (3).
  EXPECT_EQ(Json(R"({"decode_error":"invalid JSON envelope"})"), reply("[1,2]"));

  ASSERT_TRUE(EncodeReply(CodecKind::kJsonMethod, Json(R"({"error":{"code":"c","message":"m"}})"),
                          &b, nullptr));
  // The reply gave no details, yet null is written to keep the array at three elements.
  EXPECT_EQ(R"(["c","m",null])", std::string(b.begin(), b.end()));

  // Event channels: the host sends envelopes where calls would be.
  std::string event = R"([{"uid":7}])";
  EXPECT_EQ(
      Json(R"({"envelope":{"result":{"uid":7}}})"),
      DecodeIncoming(CodecKind::kJsonMethod, Bytes(event.begin(), event.end()), d.GetAllocator()));
  // The leading 00 is read as a null method name, so the call attempt fails and the envelope
  // attempt takes the same byte as the success flag.
  EXPECT_EQ(Json(R"({"envelope":{"result":"x"}})"),
            DecodeIncoming(CodecKind::kStandardMethod, Unhex("00070178"), d.GetAllocator()));
  EXPECT_EQ(Json(R"({"empty":true})"),
            DecodeIncoming(CodecKind::kJsonMethod, {}, d.GetAllocator()));

  std::string error;
  EXPECT_FALSE(EncodeOutgoing(CodecKind::kString, Json(R"({"message":5})"), &b, &error));
  EXPECT_EQ("invalid type provided to message codec: expected message to be of type string", error);
  std::string life = "AppLifecycleState.paused";
  EXPECT_EQ(Json(R"({"value":"AppLifecycleState.paused"})"),
            DecodeIncoming(CodecKind::kString, Bytes(life.begin(), life.end()), d.GetAllocator()));
  // c3 announces a two-byte sequence, but 28 is not a continuation byte.
  EXPECT_TRUE(DecodeIncoming(CodecKind::kString, Unhex("c328"), d.GetAllocator())
                  .HasMember("decode_error"));
}

}  // namespace
}  // namespace standin
