/*
 * Translates between command JSON and channel bytes, choosing the format by CodecKind.
 * EncodeOutgoing and EncodeReply clear the output, build method calls and envelopes themselves and
 * leave plain messages to EncodeValue; when they return false the output may hold a partial
 * encoding. DecodeIncoming and DecodeReply go the other way and fold failures into the returned
 * JSON as decode_error. Decoded values live in the caller's allocator, so they must not outlive
 * it.
 */
#include "codecs.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "standard_codec.h"

namespace standin {
namespace {

struct Named {
  const char* name;
  CodecKind kind;
};
// Searched by name in ParseCodecKind and by kind in CodecName, so a new CodecKind needs a row here
// to be reachable from commands and printed by name.
constexpr Named kCodecs[] = {
    {"standard_method", CodecKind::kStandardMethod},
    {"standard", CodecKind::kStandardMessage},
    {"json_method", CodecKind::kJsonMethod},
    {"json", CodecKind::kJsonMessage},
    {"string", CodecKind::kString},
    {"binary", CodecKind::kBinary},
};

// Returns false so that a caller can set the text and leave in one statement. `error` may be null
// when the caller does not want the text.
bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// A missing member, or an `object` that is not an object, gives a shared static null. Callers can
// therefore keep the reference and treat "absent" and "null" alike.
const rapidjson::Value& MemberOrNull(const rapidjson::Value& object, const char* name) {
  static const rapidjson::Value kNull;
  if (!object.IsObject()) return kNull;
  auto it = object.FindMember(name);
  return it == object.MemberEnd() ? kNull : it->value;
}

void AppendText(Bytes* out, const std::string& text) { out->assign(text.begin(), text.end()); }

rapidjson::Value Text(const std::string& s, Alloc& alloc) {
  return rapidjson::Value(s.c_str(), alloc);
}

rapidjson::Value DecodeError(const std::string& what, Alloc& alloc) {
  rapidjson::Value v(rapidjson::kObjectType);
  v.AddMember("decode_error", Text(what, alloc), alloc);
  return v;
}

// StringRef does not copy the key, so pass only string literals. AddMember moves `inner` into the
// new object.
rapidjson::Value Wrap(const char* key, rapidjson::Value inner, Alloc& alloc) {
  rapidjson::Value v(rapidjson::kObjectType);
  v.AddMember(rapidjson::StringRef(key), inner, alloc);
  return v;
}

// Parses with the caller's allocator, so the result stays valid after the local document is gone.
// Empty input is a parse error, not null.
bool ParseJson(const Bytes& bytes, rapidjson::Value& out, Alloc& alloc, std::string* error) {
  rapidjson::Document doc(&alloc);
  doc.Parse(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (doc.HasParseError())
    return Fail(error,
                std::string("invalid JSON: ") + rapidjson::GetParseError_En(doc.GetParseError()));
  out.CopyFrom(doc, alloc);
  return true;
}

// The error object of a reply shape, checked for the codec's needs.
bool ErrorParts(const rapidjson::Value& err, std::string* code, std::string* message,
                std::string* error) {
  const auto& c = MemberOrNull(err, "code");
  const auto& m = MemberOrNull(err, "message");
  if (!c.IsString()) return Fail(error, "error reply needs a string \"code\"");
  // An absent message counts as null here, and both are sent as an empty string.
  if (!m.IsString() && !m.IsNull())
    return Fail(error, "error reply \"message\" must be a string or null");
  *code = c.GetString();
  *message = m.IsString() ? m.GetString() : "";
  return true;
}

}  // namespace

std::optional<CodecKind> ParseCodecKind(std::string_view name) {
  for (const auto& c : kCodecs)
    if (name == c.name) return c.kind;
  return std::nullopt;
}

const char* CodecName(CodecKind kind) {
  for (const auto& c : kCodecs)
    if (c.kind == kind) return c.name;
  return "?";
}

bool IsMethodCodec(CodecKind kind) {
  return kind == CodecKind::kStandardMethod || kind == CodecKind::kJsonMethod;
}

std::string ToJsonText(const rapidjson::Value& value) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  value.Accept(w);
  return std::string(sb.GetString(), sb.GetSize());
}

namespace {
// Encodes one value under a message codec. Callers sort out the method codecs beforehand; those
// would end in the default branch as an error.
bool EncodeValue(CodecKind kind, const rapidjson::Value& value, Bytes* out, std::string* error) {
  out->clear();
  switch (kind) {
    case CodecKind::kStandardMessage:
      return WriteStandardValue(value, *out, error);
    case CodecKind::kJsonMessage:
      AppendText(out, ToJsonText(value));
      return true;
    case CodecKind::kString:
      // Null becomes zero bytes, the same as the empty string, so the two cannot be told apart on
      // the channel.
      if (value.IsNull()) return true;
      if (!value.IsString())
        return Fail(
            error, "invalid type provided to message codec: expected message to be of type string");
      // Uses the stored length rather than a terminator, so text with embedded NUL characters is
      // sent whole.
      out->assign(value.GetString(), value.GetString() + value.GetStringLength());
      return true;
    case CodecKind::kBinary: {
      if (value.IsNull()) return true;
      // Takes either {"$bytes": "0102"} or the bare string "0102"; both give the bytes 01 02. A
      // missing "$bytes" yields null and so the error below.
      const auto& hex = value.IsObject() ? MemberOrNull(value, "$bytes") : value;
      auto bytes = hex.IsString() ? FromHex(hex.GetString()) : std::nullopt;
      if (!bytes) return Fail(error, "binary codec needs {\"$bytes\": hex}");
      *out = std::move(*bytes);
      return true;
    }
    default:
      return Fail(error, "not a message codec");
  }
}
}  // namespace

bool EncodeOutgoing(CodecKind kind, const rapidjson::Value& request, Bytes* out,
                    std::string* error) {
  out->clear();
  // A request without "message" is encoded as null: the text "null" under the JSON codec, no bytes
  // under the string and binary codecs.
  if (!IsMethodCodec(kind)) return EncodeValue(kind, MemberOrNull(request, "message"), out, error);
  const auto& method = MemberOrNull(request, "method");
  if (!method.IsString()) return Fail(error, "a method call needs a string \"method\"");
  const auto& args = MemberOrNull(request, "args");
  if (kind == CodecKind::kJsonMethod) {
    rapidjson::Document call(rapidjson::kObjectType);
    rapidjson::Value a;
    // AddMember takes over the value it is given, and `args` is const and belongs to the request's
    // document, so a copy in this document's allocator is needed.
    a.CopyFrom(args, call.GetAllocator());
    call.AddMember("method", rapidjson::Value(method, call.GetAllocator()), call.GetAllocator());
    call.AddMember("args", a, call.GetAllocator());
    AppendText(out, ToJsonText(call));
    return true;
  }
  // The name and the arguments follow each other with no header. Both go into the same buffer
  // because padding is counted from its first byte. Missing arguments are written as null, which
  // DecodeCall relies on finding.
  return WriteStandardValue(method, *out, error) && WriteStandardValue(args, *out, error);
}

bool EncodeReply(CodecKind kind, const rapidjson::Value& reply, Bytes* out, std::string* error) {
  out->clear();
  if (!reply.IsObject()) return Fail(error, "a reply must be an object");
  // Only the presence of the key counts, and it wins over the other keys. The reply is then the
  // empty buffer.
  if (reply.HasMember("not_implemented")) return true;
  if (!IsMethodCodec(kind)) {
    if (!reply.HasMember("value"))
      return Fail(error, "a message reply needs \"value\" or \"not_implemented\"");
    return EncodeValue(kind, reply["value"], out, error);
  }
  const bool json = kind == CodecKind::kJsonMethod;
  // Success is checked first, so a reply holding both "result" and "error" is sent as a success.
  if (reply.HasMember("result")) {
    if (json) {
      rapidjson::Document env(rapidjson::kArrayType);
      rapidjson::Value v;
      v.CopyFrom(reply["result"], env.GetAllocator());
      // The JSON envelope shows its outcome by length: [result] for success, [code, message,
      // details] for an error. DecodeReply tells them apart by size alone.
      env.PushBack(v, env.GetAllocator());
      AppendText(out, ToJsonText(env));
      return true;
    }
    // The flag byte goes in before the value is written, because it shifts the value's padding:
    // 1.5 becomes 00, 06, six zero bytes and then the eight bytes of the double.
    out->push_back(0);
    return WriteStandardValue(reply["result"], *out, error);
  }
  if (reply.HasMember("error")) {
    std::string code, message;
    if (!ErrorParts(reply["error"], &code, &message, error)) return false;
    // Null when absent, but still written, as the decoder reads three values after the error flag.
    const auto& details = MemberOrNull(reply["error"], "details");
    if (json) {
      rapidjson::Document env(rapidjson::kArrayType);
      auto& a = env.GetAllocator();
      rapidjson::Value d;
      d.CopyFrom(details, a);
      env.PushBack(Text(code, a), a).PushBack(Text(message, a), a).PushBack(d, a);
      AppendText(out, ToJsonText(env));
      return true;
    }
    out->push_back(1);
    // These values borrow the text of `code` and `message`, which outlive them in this block;
    // nothing is copied.
    rapidjson::Value c(rapidjson::StringRef(code.c_str(), code.size()));
    rapidjson::Value m(rapidjson::StringRef(message.c_str(), message.size()));
    return WriteStandardValue(c, *out, error) && WriteStandardValue(m, *out, error) &&
           WriteStandardValue(details, *out, error);
  }
  return Fail(error, "a method reply needs \"result\", \"error\" or \"not_implemented\"");
}

namespace {
bool DecodeValue(CodecKind kind, const Bytes& bytes, rapidjson::Value& out, Alloc& alloc,
                 std::string* error) {
  switch (kind) {
    case CodecKind::kStandardMessage: {
      // Even null takes one byte in this codec, so an empty message is an error here, while the
      // string and binary codecs accept it.
      if (bytes.empty())
        return Fail(error,
                    "failed to decode data to message: reading value type: unexpected end of data");
      StandardReader r(bytes.data(), bytes.size());
      std::string inner;
      if (!r.ReadValue(out, alloc, &inner))
        return Fail(error, "failed to decode data to message: " + inner);
      return true;
    }
    case CodecKind::kJsonMessage:
      return ParseJson(bytes, out, alloc, error);
    case CodecKind::kString:
      // The text ends up in a JSON string for the reply or transcript, so bytes that are not UTF-8
      // are refused rather than passed on.
      if (!IsValidUtf8(bytes.data(), bytes.size()))
        return Fail(error, "error decoding bytes to message, bytes are not valid UTF-8 encoded");
      out.SetString(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<rapidjson::SizeType>(bytes.size()), alloc);
      return true;
    case CodecKind::kBinary:
      out.SetObject();
      out.AddMember("$bytes", Text(ToHex(bytes), alloc), alloc);
      return true;
    default:
      return Fail(error, "not a message codec");
  }
}
}  // namespace

namespace {
rapidjson::Value DecodeCall(CodecKind kind, const Bytes& bytes, Alloc& alloc);
}

rapidjson::Value DecodeIncoming(CodecKind kind, const Bytes& bytes, Alloc& alloc) {
  std::string error;
  if (!IsMethodCodec(kind)) {
    rapidjson::Value v;
    if (!DecodeValue(kind, bytes, v, alloc, &error)) return DecodeError(error, alloc);
    return Wrap("value", std::move(v), alloc);
  }
  // Checked before the envelope attempt below, because DecodeReply would report the same zero
  // bytes as "not_implemented".
  if (bytes.empty()) return Wrap("empty", rapidjson::Value(true), alloc);
  rapidjson::Value call = DecodeCall(kind, bytes, alloc);
  // A call is tried first. The bytes 00 07 01 78 fail as a call, since 00 reads as null and not as
  // a method name, but as an envelope they are a success holding "x".
  if (!call.HasMember("decode_error")) return call;
  // Event channels send envelopes, not calls, from the host's side.
  rapidjson::Value envelope = DecodeReply(kind, bytes, alloc);
  // When neither reading fits, the error from the call attempt is the one reported.
  if (envelope.HasMember("decode_error")) return call;
  return Wrap("envelope", std::move(envelope), alloc);
}

namespace {
rapidjson::Value DecodeCall(CodecKind kind, const Bytes& bytes, Alloc& alloc) {
  std::string error;
  if (!IsMethodCodec(kind)) {
    rapidjson::Value v;
    if (!DecodeValue(kind, bytes, v, alloc, &error)) return DecodeError(error, alloc);
    return Wrap("value", std::move(v), alloc);
  }
  rapidjson::Value method, args;
  if (kind == CodecKind::kJsonMethod) {
    rapidjson::Value call;
    // The order matters: HasMember may be asked only of an object, and operator[] only for a
    // member that exists. All four failures share one text.
    if (!ParseJson(bytes, call, alloc, &error) || !call.IsObject() || !call.HasMember("method") ||
        !call["method"].IsString())
      return DecodeError("failed to decode json method call", alloc);
    // RapidJSON assignment moves the value and leaves null behind. The moved data sits in `alloc`,
    // so it survives `call`.
    method = call["method"];
    if (call.HasMember("args")) args = call["args"];
  } else {
    StandardReader r(bytes.data(), bytes.size());
    if (!r.ReadValue(method, alloc, &error))
      return DecodeError("failed to decode method name: " + error, alloc);
    if (!method.IsString()) return DecodeError("decoded method name is not a string", alloc);
    // Arguments are not optional on the wire: bytes that stop after the name are an error, whereas
    // a JSON call without "args" gets null.
    if (!r.ReadValue(args, alloc, &error))
      return DecodeError("failed decoding method arguments: " + error, alloc);
  }
  rapidjson::Value v(rapidjson::kObjectType);
  v.AddMember("method", method, alloc);
  v.AddMember("args", args, alloc);
  return v;
}
}  // namespace

// Reads zero bytes as "not implemented" before looking at the codec, so a null string value sent
// by EncodeReply comes back as not_implemented, not as a value.
rapidjson::Value DecodeReply(CodecKind kind, const Bytes& bytes, Alloc& alloc) {
  if (bytes.empty()) return Wrap("not_implemented", rapidjson::Value(true), alloc);
  std::string error;
  if (!IsMethodCodec(kind)) {
    rapidjson::Value v;
    if (!DecodeValue(kind, bytes, v, alloc, &error)) return DecodeError(error, alloc);
    return Wrap("value", std::move(v), alloc);
  }
  rapidjson::Value code, message, details;
  if (kind == CodecKind::kJsonMethod) {
    rapidjson::Value env;
    if (!ParseJson(bytes, env, alloc, &error) || !env.IsArray())
      return DecodeError("failed to decode envelope", alloc);
    if (env.Size() == 1) return Wrap("result", std::move(env[0]), alloc);
    if (env.Size() != 3) return DecodeError("invalid JSON envelope", alloc);
    code = env[0];
    message = env[1];
    details = env[2];
    // The JSON envelope may carry a null code, while the standard one below insists on a string.
    if (!code.IsString() && !code.IsNull())
      return DecodeError("failed to decode field 'code' from json error envelope", alloc);
    if (!message.IsString() && !message.IsNull())
      return DecodeError("failed to decode field 'message' from json error envelope", alloc);
  } else {
    StandardReader r(bytes.data(), bytes.size());
    uint8_t flag = 0;
    (void)r.ReadByte(&flag);
    // `bytes` is not empty here, so there is a flag to read: 0 is followed by one value, 1 by
    // code, message and details in that order.
    if (flag == 0) {
      rapidjson::Value result;
      if (!r.ReadValue(result, alloc, &error))
        return DecodeError("failed to decode result: " + error, alloc);
      return Wrap("result", std::move(result), alloc);
    }
    if (flag != 1) return DecodeError("unknown envelope flag", alloc);
    if (!r.ReadValue(code, alloc, &error))
      return DecodeError("failed to decode error code: " + error, alloc);
    if (!code.IsString()) return DecodeError("decoded error code is not a string", alloc);
    if (!r.ReadValue(message, alloc, &error))
      return DecodeError("failed to decode error message: " + error, alloc);
    if (!message.IsString() && !message.IsNull())
      return DecodeError("decoded error message is not a string", alloc);
    if (!r.ReadValue(details, alloc, &error))
      return DecodeError("failed to decode error details: " + error, alloc);
  }
  // Turns nulls into empty strings, so both fields of the "error" shape are strings whichever
  // codec was used.
  if (code.IsNull()) code.SetString("", alloc);
  if (message.IsNull()) message.SetString("", alloc);
  rapidjson::Value err(rapidjson::kObjectType);
  err.AddMember("code", code, alloc);
  err.AddMember("message", message, alloc);
  err.AddMember("details", details, alloc);
  return Wrap("error", std::move(err), alloc);
}

}  // namespace standin
