#pragma once
// Codec interfaces. Codecs are stateless: one instance may serve any number of
// channels from any thread at once.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "flutter/plugin/codec_value.h"
#include "flutter/plugin/method_call.h"

namespace deskhost::plugin {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class MessageCodec {
 public:
  virtual ~MessageCodec() = default;
  [[nodiscard]] virtual Result<Bytes> EncodeMessage(const CodecValue& message) const = 0;
  [[nodiscard]] virtual Result<CodecValue> DecodeMessage(ByteView message) const = 0;
};

class MethodCodec {
 public:
  virtual ~MethodCodec() = default;
  [[nodiscard]] virtual Result<Bytes> EncodeMethodCall(const MethodCall& call) const = 0;
  [[nodiscard]] virtual Result<MethodCall> DecodeMethodCall(ByteView message) const = 0;
  [[nodiscard]] virtual Result<Bytes> EncodeSuccessEnvelope(const CodecValue& result) const = 0;
  [[nodiscard]] virtual Result<Bytes> EncodeErrorEnvelope(std::string_view code,
                                                          std::string_view message,
                                                          const CodecValue& details) const = 0;
  // The result of a success reply; for an error reply an Error carrying a
  // FlutterError (error.As<FlutterError>()); otherwise the decoding error.
  [[nodiscard]] virtual Result<CodecValue> DecodeEnvelope(ByteView envelope) const = 0;
};

}  // namespace deskhost::plugin
