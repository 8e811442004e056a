/*
 * Translates method calls and reply envelopes between CodecValue trees and JSON text. Encoding
 * goes through WriteJson, which walks the value recursively into a RapidJSON writer and stops at
 * the first thing JSON cannot hold. Decoding takes two passes over the same bytes: ParseJson
 * checks the text and yields a tree for the shape tests and short strings, then RawScanner cuts
 * arguments, results or details out of the original text. The parse has to come first, because the
 * scanner does no checking of its own. Both directions limit nesting with the same constant.
 */
#include "flutter/plugin/json_method_codec.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <optional>
#include <vector>

#include "flutter/plugin/flutter_error.h"

namespace deskhost::plugin {
namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Deeper JSON is refused: the writer walks values recursively.
constexpr int kMaxJsonDepth = 512;

// The iterative parser keeps its state on a heap stack instead of recursing for each bracket. Full
// precision makes parsed doubles round correctly, which matters when a parsed tree is written out
// again.
constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;

// Nesting depth of JSON text, ignoring brackets inside strings. Stops early
// once `limit` is passed.
int NestingDepth(std::string_view text, int limit) {
  // For `{"a":[1,"]"]}` the depth goes 1, 2, 1, 0 and the result is 2, as the bracket in the
  // string is not counted.
  int depth = 0, max_depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is passed over whatever it is, so `\"` does not end the
      // string and `\\` does not escape the quote behind it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      max_depth = std::max(max_depth, ++depth);
      // The result is then limit + 1, enough for the caller's comparison, and the rest of a huge
      // text is not read.
      if (max_depth > limit) return max_depth;
    } else if (c == ']' || c == '}') {
      // The text is not validated yet, so this can drop below zero for input such as `]]`; the
      // parser that runs afterwards refuses such text.
      --depth;
    }
  }
  return max_depth;
}

// Finds the raw text of members and elements of an already validated JSON
// text, so arguments and details are handed on exactly as they arrived.
class RawScanner {
 public:
  // Only a view is kept, and the results are views into the same text, so the underlying bytes
  // must outlive both the scanner and what it returns.
  explicit RawScanner(std::string_view text) : t_(text) {}

  // Raw text of the last member named `key` of the top-level object.
  std::optional<std::string_view> Member(std::string_view key) {
    // Stays empty if the text is not an object or has no such member, which differs from a member
    // whose value is `null`.
    std::optional<std::string_view> found;
    p_ = 0;
    SkipSpace();
    if (!Eat('{')) return found;
    SkipSpace();
    if (Eat('}')) return found;
    while (p_ < t_.size()) {
      SkipSpace();
      std::string_view raw_key = SkipString();
      SkipSpace();
      // The result can be ignored because validated text has a colon here.
      Eat(':');
      SkipSpace();
      std::string_view value = SkipValue();
      // There is no early exit, so a later duplicate overwrites an earlier one:
      // `"args":1,"args":2` yields `2`. Members of nested objects are not compared, since
      // SkipValue passes over them whole.
      if (KeyEquals(raw_key, key)) found = value;
      SkipSpace();
      if (!Eat(',')) break;
    }
    return found;
  }

  // Raw text of each element of the top-level array.
  std::vector<std::string_view> Elements() {
    std::vector<std::string_view> out;
    p_ = 0;
    SkipSpace();
    if (!Eat('[')) return out;
    SkipSpace();
    // Without this test `[]` would enter the loop and yield one empty element.
    if (Eat(']')) return out;
    while (p_ < t_.size()) {
      SkipSpace();
      out.push_back(SkipValue());
      SkipSpace();
      if (!Eat(',')) break;
    }
    return out;
  }

 private:
  void SkipSpace() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r'))
      ++p_;
  }
  bool Eat(char c) {
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // REQUIRES: at an opening quote. Returns the string with its quotes.
  std::string_view SkipString() {
    // Steps over the opening quote first, otherwise the loop would stop on it at once.
    const size_t start = p_++;
    while (p_ < t_.size() && t_[p_] != '"') p_ += t_[p_] == '\\' ? 2 : 1;
    // Takes in the closing quote. The clamp keeps the position inside the text when an escape step
    // of 2 or a missing quote has carried it to the end or past it.
    p_ = std::min(p_ + 1, t_.size());
    return t_.substr(start, p_ - start);
  }
  // Returns the value without surrounding space and leaves the position just behind it. A string
  // or scalar is one token; an object or array runs to its matching bracket.
  std::string_view SkipValue() {
    const size_t start = p_;
    if (p_ >= t_.size()) return {};
    if (t_[p_] == '"') return SkipString();
    if (t_[p_] == '{' || t_[p_] == '[') {
      // One counter serves both bracket kinds, which is enough because validated text pairs them
      // correctly. `[1, {"a": "b"}]` counts 1, 2, 1, 0 and ends at the last bracket.
      int depth = 0;
      while (p_ < t_.size()) {
        const char c = t_[p_];
        // Strings are skipped whole so that a bracket inside one does not change the depth.
        if (c == '"') {
          SkipString();
          continue;
        }
        ++p_;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) break;
      }
      return t_.substr(start, p_ - start);
    }
    // A number, `true`, `false` or `null` has no end mark of its own, so it runs to the next
    // separator, closing bracket or space: `1.50}` gives `1.50`.
    while (p_ < t_.size() && t_[p_] != ',' && t_[p_] != '}' && t_[p_] != ']' && t_[p_] != ' ' &&
           t_[p_] != '\t' && t_[p_] != '\n' && t_[p_] != '\r') {
      ++p_;
    }
    return t_.substr(start, p_ - start);
  }
  // `raw` is a quoted JSON string; escapes are decoded before comparing.
  static bool KeyEquals(std::string_view raw, std::string_view key) {
    if (raw.size() < 2) return false;
    std::string_view inner = raw.substr(1, raw.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return inner == key;
    rapidjson::Document doc;
    doc.Parse(raw.data(), raw.size());
    return !doc.HasParseError() && doc.IsString() &&
           std::string_view(doc.GetString(), doc.GetStringLength()) == key;
  }

  std::string_view t_;
  size_t p_ = 0;
};

// Accepts exactly one JSON value; empty text and trailing content are parse errors. The depth is
// checked before parsing, so a returned tree has at most kMaxJsonDepth levels and can be walked
// recursively.
Result<rapidjson::Document> ParseJson(std::string_view text) {
  if (NestingDepth(text, kMaxJsonDepth) > kMaxJsonDepth) return Error("JSON nested too deeply");
  rapidjson::Document doc;
  doc.Parse<kParseFlags>(text.data(), text.size());
  if (doc.HasParseError()) {
    return Error(std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " at offset " +
                 std::to_string(doc.GetErrorOffset()));
  }
  return doc;
}

// Going through MessageTypeError gives callers a typed error to look for, not just words.
Error Unsupported(const char* what) {
  return MessageTypeError(std::string("type ") + what + " is not supported by JSONMethodCodec")
      .ToError();
}

// The cast to int64_t makes bytes come out as numbers rather than characters: {1, 2} becomes
// `[1,2]`. Doubles must have passed AllFinite, because the writer's Double refuses NaN and
// infinity and its result is not looked at here.
template <class T>
void WriteNumbers(JsonWriter& w, const std::vector<T>& v) {
  w.StartArray();
  for (T x : v) {
    if constexpr (std::is_same_v<T, double>) {
      w.Double(x);
    } else {
      w.Int64(static_cast<int64_t>(x));
    }
  }
  w.EndArray();
}

bool AllFinite(const std::vector<double>& v) {
  for (double x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// `depth` counts the containers already open around `value`, so envelope encoders start at 1 and
// ToJson at 0. A failure can leave half an array or object in the writer, so callers must drop the
// buffer.
Status WriteJson(JsonWriter& w, const CodecValue& value, int depth) {
  if (depth > kMaxJsonDepth) return Error("value nested too deeply");
  switch (value.kind()) {
    case CodecKind::kNull:
      w.Null();
      return Ok();
    case CodecKind::kBool:
      w.Bool(value.Get<bool>());
      return Ok();
    case CodecKind::kInt32:
      w.Int(value.Get<int32_t>());
      return Ok();
    case CodecKind::kInt64:
      w.Int64(value.Get<int64_t>());
      return Ok();
    case CodecKind::kBigInt:
      return Unsupported("bigint");
    case CodecKind::kFloat64:
      // Tested before writing, since JSON has no spelling for NaN or infinity.
      if (!std::isfinite(value.Get<double>())) return Unsupported("non-finite float64");
      w.Double(value.Get<double>());
      return Ok();
    case CodecKind::kString: {
      const std::string& s = value.Get<std::string>();
      w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
      return Ok();
    }
    case CodecKind::kByteList:
      WriteNumbers(w, value.Get<std::vector<uint8_t>>());
      return Ok();
    case CodecKind::kInt32List:
      WriteNumbers(w, value.Get<std::vector<int32_t>>());
      return Ok();
    case CodecKind::kInt64List:
      WriteNumbers(w, value.Get<std::vector<int64_t>>());
      return Ok();
    case CodecKind::kFloat64List:
      if (!AllFinite(value.Get<std::vector<double>>())) return Unsupported("non-finite float64");
      WriteNumbers(w, value.Get<std::vector<double>>());
      return Ok();
    case CodecKind::kList:
      w.StartArray();
      for (const CodecValue& item : value.Get<CodecList>()) {
        DESKHOST_TRY(WriteJson(w, item, depth + 1));
      }
      w.EndArray();
      return Ok();
    case CodecKind::kMap:
      w.StartObject();
      for (const auto& [k, v] : value.Get<CodecMap>()) {
        const std::string* key = k.GetIf<std::string>();
        // The joined string is a temporary that lives until the return statement is done, and
        // Unsupported copies it, so the pointer stays valid long enough.
        if (key == nullptr)
          return Unsupported((std::string("map key ") + KindName(k.kind())).c_str());
        w.Key(key->data(), static_cast<rapidjson::SizeType>(key->size()));
        DESKHOST_TRY(WriteJson(w, v, depth + 1));
      }
      w.EndObject();
      return Ok();
    case CodecKind::kJson: {
      // Raw text goes in as it is, so it must be one valid JSON value.
      const std::string& text = value.Get<JsonText>().text;
      // The parsed tree is replayed into the writer, not the text itself, so spacing is lost and
      // numbers may be spelled anew: `[1, "x"]` is written as `[1,"x"]`.
      auto doc = ParseJson(text);
      if (!doc.ok()) return doc.error().Wrap("invalid JSON text");
      doc->Accept(w);
      return Ok();
    }
  }
  // Reached only if kind() returns a value that none of the cases handles.
  return Unsupported("unknown");
}

// Copies the text out, because the buffer is a local of the calling encoder.
Bytes ToBytes(const rapidjson::StringBuffer& buffer) {
  const auto* p = reinterpret_cast<const uint8_t*>(buffer.GetString());
  return Bytes(p, p + buffer.GetSize());
}

// A view over the same bytes, not a copy; it must not outlive them.
std::string_view AsText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A JSON string member of an error envelope; null reads as empty text.
Result<std::string> EnvelopeText(const rapidjson::Value& v) {
  if (v.IsNull()) return std::string();
  if (!v.IsString()) return Error("expected a JSON string");
  return std::string(v.GetString(), v.GetStringLength());
}

}  // namespace

Result<std::string> ToJson(const CodecValue& value) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  DESKHOST_TRY(WriteJson(writer, value, 0));
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::shared_ptr<const JSONMethodCodec> JSONMethodCodec::Shared() {
  // A function-local static is initialised once even if several threads make the first call
  // together. The class adds no data members, so one instance can be shared.
  static const auto codec = std::make_shared<const JSONMethodCodec>();
  return codec;
}

Result<Bytes> JSONMethodCodec::EncodeMethodCall(const MethodCall& call) const {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("method");
  w.String(call.method.data(), static_cast<rapidjson::SizeType>(call.method.size()));
  w.Key("args");
  // Starts at depth 1 because the arguments sit inside the call object.
  DESKHOST_TRY_WRAP(WriteJson(w, call.arguments, 1), "failed to encode json method call");
  w.EndObject();
  return ToBytes(buffer);
}

Result<MethodCall> JSONMethodCodec::DecodeMethodCall(ByteView message) const {
  // Wrapping puts these words outermost for each failure below, whether the text is not JSON, not
  // an object or lacks a string `method`.
  constexpr const char* kWords = "failed to decode json method call";
  DESKHOST_ASSIGN_OR_WRAP(rapidjson::Document doc, ParseJson(AsText(message)), kWords);
  if (!doc.IsObject()) return Error("expected a JSON object").Wrap(kWords);
  if (!doc.HasMember("method") || !doc["method"].IsString()) {
    return Error("field 'method' is not a string").Wrap(kWords);
  }
  const rapidjson::Value& method = doc["method"];
  MethodCall call(std::string(method.GetString(), method.GetStringLength()));
  // The arguments come from the message text, not from `doc`, so `1.50` stays `1.50`. They are
  // copied into a string because the view points into the caller's message. A missing `args` reads
  // as `null`.
  std::optional<std::string_view> args = RawScanner(AsText(message)).Member("args");
  call.arguments = JsonText{args ? std::string(*args) : std::string("null")};
  return call;
}

// A success envelope is an array of one element, which is how DecodeEnvelope tells it from the
// three elements of an error: 5 becomes `[5]`.
Result<Bytes> JSONMethodCodec::EncodeSuccessEnvelope(const CodecValue& result) const {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartArray();
  DESKHOST_TRY_WRAP(WriteJson(w, result, 1), "failed to encode json envelope");
  w.EndArray();
  return ToBytes(buffer);
}

Result<Bytes> JSONMethodCodec::EncodeErrorEnvelope(std::string_view code, std::string_view message,
                                                   const CodecValue& details) const {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartArray();
  // The code and message are written as strings even when empty; only the details can be another
  // kind of JSON value.
  w.String(code.data(), static_cast<rapidjson::SizeType>(code.size()));
  w.String(message.data(), static_cast<rapidjson::SizeType>(message.size()));
  DESKHOST_TRY_WRAP(WriteJson(w, details, 1), "failed to encode json envelope");
  w.EndArray();
  return ToBytes(buffer);
}

Result<CodecValue> JSONMethodCodec::DecodeEnvelope(ByteView envelope) const {
  constexpr const char* kWords = "failed to decode envelope";
  DESKHOST_ASSIGN_OR_WRAP(rapidjson::Document doc, ParseJson(AsText(envelope)), kWords);
  if (!doc.IsArray()) return Error("expected a JSON array").Wrap(kWords);
  // The length alone decides the kind of reply: one element is a result, three are code, message
  // and details. `[]` and `[1,2]` are neither.
  if (doc.Size() != 1 && doc.Size() != 3) return Error("invalid JSON envelope");
  const std::vector<std::string_view> raw = RawScanner(AsText(envelope)).Elements();
  // Keeps the indexing of `raw` below within bounds by making sure both passes counted the same
  // elements.
  if (raw.size() != doc.Size()) return Error("invalid JSON envelope");
  if (doc.Size() == 1) return CodecValue(JsonText{std::string(raw[0])});
  DESKHOST_ASSIGN_OR_WRAP(std::string code, EnvelopeText(doc[0]),
                          "failed to decode field 'code' from json error envelope");
  DESKHOST_ASSIGN_OR_WRAP(std::string message, EnvelopeText(doc[1]),
                          "failed to decode field 'message' from json error envelope");
  // A well-formed error reply also leaves as a failed Result. Callers tell it from a decoding
  // failure by looking for a FlutterError in the error.
  return FlutterError(std::move(code), std::move(message), JsonText{std::string(raw[2])}).ToError();
}

}  // namespace deskhost::plugin
