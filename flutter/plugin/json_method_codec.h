#pragma once
// Method calls and envelopes as JSON text. Decoded arguments, results and
// error details are handed on as JsonText holding their raw text exactly as
// it arrived; values given to the encoders are written as JSON, JsonText
// values as they are (after a validity check).

#include <memory>

#include "flutter/plugin/message_codec.h"

namespace deskhost::plugin {

class JSONMethodCodec final : public MethodCodec {
 public:
  static std::shared_ptr<const JSONMethodCodec> Shared();

  Result<Bytes> EncodeMethodCall(const MethodCall& call) const override;
  Result<MethodCall> DecodeMethodCall(ByteView message) const override;
  Result<Bytes> EncodeSuccessEnvelope(const CodecValue& result) const override;
  Result<Bytes> EncodeErrorEnvelope(std::string_view code, std::string_view message,
                                    const CodecValue& details) const override;
  Result<CodecValue> DecodeEnvelope(ByteView envelope) const override;
};

// Writes `value` as compact JSON text. Fails with a MessageTypeError for
// values JSON cannot carry (big integers, non-finite floats, map keys that
// are not strings).
[[nodiscard]] Result<std::string> ToJson(const CodecValue& value);

}  // namespace deskhost::plugin
