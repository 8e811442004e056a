/*
 * Exercises JSONMethodCodec through its public methods, comparing exact output text and exact
 * error words. Most tests run a table of inputs through one codec method and name the current row
 * with SCOPED_TRACE. The decoding tests pin down that raw JSON text survives unchanged, spacing
 * included, and that a broken envelope can be told from a decoded error reply.
 */
#include "flutter/plugin/json_method_codec.h"

#include <gtest/gtest.h>

#include <cmath>

#include "flutter/plugin/flutter_error.h"

namespace deskhost::plugin {
namespace {

// The reference stays valid because Shared keeps its own pointer in a static.
const JSONMethodCodec& Codec() { return *JSONMethodCodec::Shared(); }

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Expected texts have no spaces, which also shows that raw arguments are written anew: `[1, "x"]`
// goes in and `[1,"x"]` comes out.
TEST(JSONMethodCodecTest, EncodesCallsAndEnvelopes) {
  // `got` is filled while the table is built, so each encoding has already run before the loop
  // checks the first one.
  struct Case {
    const char* name;
    Result<Bytes> got;
    std::string want;
  } cases[] = {
      {"call", Codec().EncodeMethodCall(MethodCall("m", CodecMap{{CodecValue("a"), int32_t{1}}})),
       R"({"method":"m","args":{"a":1}})"},
      {"call with raw args", Codec().EncodeMethodCall(MethodCall("m", JsonText{R"([1, "x"])"})),
       R"({"method":"m","args":[1,"x"]})"},
      {"call null args", Codec().EncodeMethodCall(MethodCall("TextInput.hide")),
       R"({"method":"TextInput.hide","args":null})"},
      {"success", Codec().EncodeSuccessEnvelope(CodecList{true, int64_t{5}, 1.5, "s"}),
       R"([[true,5,1.5,"s"]])"},
      {"success raw", Codec().EncodeSuccessEnvelope(JsonText{R"({"k":true})"}), R"([{"k":true}])"},
      {"success typed lists",
       Codec().EncodeSuccessEnvelope(
           CodecList{std::vector<uint8_t>{1, 2}, std::vector<double>{0.5}}),
       R"([[[1,2],[0.5]]])"},
      {"error", Codec().EncodeErrorEnvelope("E1", "msg", CodecValue()), R"(["E1","msg",null])"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got.ok()) << c.got.error();
    EXPECT_EQ(S(*c.got), c.want);
  }
}

// Each value fails for its own reason: a big integer, a NaN, a map key that is not a string, and
// raw text that does not parse. Both encoders must pass the failure on rather than return partial
// JSON.
TEST(JSONMethodCodecTest, RefusesValuesJsonCannotCarry) {
  for (const CodecValue& v :
       {CodecValue(BigInt{"ff"}), CodecValue(std::nan("")),
        CodecValue(CodecMap{{CodecValue(int32_t{1}), true}}), CodecValue(JsonText{"{not json"})}) {
    SCOPED_TRACE(ToString(v));
    EXPECT_FALSE(Codec().EncodeSuccessEnvelope(v).ok());
    EXPECT_FALSE(Codec().EncodeMethodCall(MethodCall("m", v)).ok());
  }
}

TEST(JSONMethodCodecTest, DecodesCallsWithRawArguments) {
  auto call =
      Codec().DecodeMethodCall(B(R"({"method":"TextInput.setClient","args":[1, {"a": "b"}]})"));
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_EQ(call->method, "TextInput.setClient");
  ASSERT_TRUE(call->arguments.Is<JsonText>());
  // The space after the comma and the colon is still there, which would be lost if the arguments
  // were rebuilt from a parsed tree.
  EXPECT_EQ(call->arguments.Get<JsonText>().text, R"([1, {"a": "b"}])");

  auto no_args = Codec().DecodeMethodCall(B(R"({"method":"m"})"));
  ASSERT_TRUE(no_args.ok());
  // Absent arguments look the same as an explicit `null`, so handlers need not tell the two apart.
  EXPECT_EQ(no_args->arguments.Get<JsonText>().text, "null");
}

// The rows aim at places where a scanner could cut wrongly: a number's trailing zero, a scalar
// ended by a space, brackets and an escaped quote inside a string, an `args` key nested in another
// member, duplicate keys, and a key spelled with an escape.
TEST(JSONMethodCodecTest, RawArgumentTextIsExact) {
  struct Case {
    const char* message;
    const char* args;
  } cases[] = {
      {R"({"method":"m","args":1.50})", "1.50"},
      {R"({"method":"m","args":-2e3 })", "-2e3"},
      {"{\n \"args\" :\n\t[ \"]}\\\"\" , {\"k\":[]} ] ,\"method\":\"m\"}",
       R"([ "]}\"" , {"k":[]} ])"},
      {R"({"method":"m","a":{"args":0},"args":"x"})", R"("x")"},
      {R"({"method":"m","args":1,"args":2})", "2"},
      {R"({"method":"m","\u0061rgs":true})", "true"},
      {R"({"method":"m","args":null})", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto call = Codec().DecodeMethodCall(B(c.message));
    ASSERT_TRUE(call.ok()) << call.error();
    EXPECT_EQ(call->arguments.Get<JsonText>().text, c.args);
  }
  // Details take the same route through the scanner. The `]` inside the string must not end the
  // array early, and the space before the real bracket must be kept.
  auto envelope = Codec().DecodeEnvelope(B(R"([ "c" , "m" , [1, "]" ]  ])"));
  ASSERT_FALSE(envelope.ok());
  ASSERT_NE(envelope.error().As<FlutterError>(), nullptr);
  EXPECT_EQ(envelope.error().As<FlutterError>()->Details().Get<JsonText>().text, R"([1, "]" ])");
}

// Covers text that is not JSON, JSON that is not an object, a `method` of the wrong kind or
// absent, and a truncated object. The outer words are the same in each case.
TEST(JSONMethodCodecTest, DecodingFailuresOfCalls) {
  for (const char* text :
       {"", "nonsense", "[1]", R"({"method":5})", R"({"args":1})", R"({"method":"m","args":)"}) {
    SCOPED_TRACE(text);
    auto call = Codec().DecodeMethodCall(B(text));
    ASSERT_FALSE(call.ok());
    EXPECT_EQ(call.error().words(), "failed to decode json method call");
  }
}

TEST(JSONMethodCodecTest, DecodesEnvelopes) {
  auto result = Codec().DecodeEnvelope(B(R"([{"a": 1}])"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->Get<JsonText>().text, R"({"a": 1})");

  auto error = Codec().DecodeEnvelope(B(R"(["E1", null, {"x": [1]}])"));
  ASSERT_FALSE(error.ok());
  const FlutterError* fe = error.error().As<FlutterError>();
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Code(), "E1");
  // The envelope held `null` for the message, which is read as empty text rather than refused.
  EXPECT_EQ(fe->Message(), "");
  EXPECT_EQ(fe->Details().Get<JsonText>().text, R"({"x": [1]})");
  // Two spaces stand in front of the bracket because the message between them is empty.
  EXPECT_EQ(error.error().Text(), R"(Error E1 in Flutter:  ({"x": [1]}))");
}

// Wrong lengths, wrong field kinds and broken text each have their own words. `[1,"m",null]` has
// the right length, so it gets as far as the code field and fails there.
TEST(JSONMethodCodecTest, EnvelopeDecodingFailuresUseExactWords) {
  struct Case {
    const char* text;
    std::string want_words;
  } cases[] = {
      {"[1,2]", "invalid JSON envelope"},
      {"[]", "invalid JSON envelope"},
      {"[1,2,3,4]", "invalid JSON envelope"},
      {R"([1,"m",null])", "failed to decode field 'code' from json error envelope"},
      {R"(["c",5,null])", "failed to decode field 'message' from json error envelope"},
      {"{}", "failed to decode envelope"},
      {"[1", "failed to decode envelope"},
      {"", "failed to decode envelope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Codec().DecodeEnvelope(B(c.text));
    ASSERT_FALSE(r.ok());
    // No FlutterError may be attached, or a caller would take a garbled reply for an error sent by
    // the other side.
    EXPECT_EQ(r.error().As<FlutterError>(), nullptr);
    EXPECT_EQ(r.error().words(), c.want_words);
  }
}

TEST(JSONMethodCodecTest, DeepNestingIsAnErrorNotACrash) {
  // The brackets balance, so depth is the only reason to refuse the text: 100000 levels against a
  // limit of 512. Counting stops at the 513th open bracket.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(Codec().DecodeEnvelope(B(deep)).ok());
  EXPECT_FALSE(Codec().DecodeMethodCall(B(R"({"method":"m","args":)" + deep + "}")).ok());
}

}  // namespace
}  // namespace deskhost::plugin
