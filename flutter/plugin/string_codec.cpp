/*
 * Converts between a string or null CodecValue and bare UTF-8 bytes, without tag or size. Both
 * directions refuse text that IsValidUtf8 rejects. An empty string and null both encode to no
 * bytes, which decode to null, so an empty string does not survive a round trip.
 */
#include "flutter/plugin/string_codec.h"

#include "flutter/plugin/flutter_error.h"

namespace deskhost::plugin {

bool IsValidUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    // C0 and C1 could only begin overlong forms, so they fall through to the refusal with stray
    // continuation bytes and F5 upwards.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must precede the loop, which reads up to s[i + len - 1].
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Needs the assembled code point: E0 80 80 gives 0, below 0x800, and ED A0 80 gives the
    // surrogate 0xD800.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::shared_ptr<const StringCodec> StringCodec::Shared() {
  static const auto codec = std::make_shared<const StringCodec>();
  return codec;
}

Result<Bytes> StringCodec::EncodeMessage(const CodecValue& message) const {
  if (message.IsNull()) return Bytes();
  const std::string* s = message.GetIf<std::string>();
  if (s == nullptr) return MessageTypeError("expected message to be of type string").ToError();
  if (!IsValidUtf8(*s)) {
    return Error("error encoding message to bytes, string message is not valid UTF-8 encoded");
  }
  return Bytes(s->begin(), s->end());
}

Result<CodecValue> StringCodec::DecodeMessage(ByteView message) const {
  // The engine hands an absent message over as no bytes.
  if (message.empty()) return CodecValue();
  std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  if (!IsValidUtf8(text)) {
    return Error("error decoding bytes to message, bytes are not valid UTF-8 encoded");
  }
  return CodecValue(std::string(text));
}

}  // namespace deskhost::plugin
