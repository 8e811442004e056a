// The application side's codecs: turn control-command JSON into channel
// bytes and channel bytes back into JSON for replies and the transcript.
//
// Shapes (typed JSON values, see standard_codec.h):
//   method codecs, outgoing call:   {"method": M, "args": V}
//   message codecs, outgoing:       {"message": V}
//   decoded incoming call:          {"method": M, "args": V}
//   decoded incoming message:       {"value": V}
//   incoming envelope (event channels): {"envelope": reply shape}; {"empty": true}
//   replies (both directions):      {"result": V} | {"error": {"code", "message",
//                                   "details"}} | {"value": V} | {"not_implemented": true}
//   anything that does not decode:  {"decode_error": text}
// Under the JSON codecs values are plain JSON.
#ifndef STANDIN_FLUTTER_ENGINE_CODECS_H_
#define STANDIN_FLUTTER_ENGINE_CODECS_H_

#include <rapidjson/document.h>

#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"

namespace standin {

enum class CodecKind {
  kStandardMethod,   // "standard_method"
  kStandardMessage,  // "standard"
  kJsonMethod,       // "json_method"
  kJsonMessage,      // "json"
  kString,           // "string"
  kBinary,           // "binary": raw bytes as {"$bytes": hex}
};

std::optional<CodecKind> ParseCodecKind(std::string_view name);
const char* CodecName(CodecKind kind);
bool IsMethodCodec(CodecKind kind);

using Alloc = rapidjson::Document::AllocatorType;

// `request` is a control command holding "method"/"args" or "message".
[[nodiscard]] bool EncodeOutgoing(CodecKind kind, const rapidjson::Value& request, Bytes* out,
                                  std::string* error);
// `reply` is one of the reply shapes above.
[[nodiscard]] bool EncodeReply(CodecKind kind, const rapidjson::Value& reply, Bytes* out,
                               std::string* error);
// Never fails: undecodable bytes give {"decode_error": ...}.
rapidjson::Value DecodeIncoming(CodecKind kind, const Bytes& bytes, Alloc& alloc);
rapidjson::Value DecodeReply(CodecKind kind, const Bytes& bytes, Alloc& alloc);

std::string ToJsonText(const rapidjson::Value& value);

}  // namespace standin

#endif
