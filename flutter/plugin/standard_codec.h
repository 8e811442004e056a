/*
 * Turns CodecValue trees, method calls and reply envelopes into bytes and back. Failures come back
 * inside a Result, and DecodeEnvelope returns a well-formed error reply that way too, as a failed
 * Result holding a FlutterError. A caller therefore has to look at the error's type to tell a
 * peer's refusal from damaged bytes.
 */
#pragma once
// The standard binary message and method codecs.

#include <memory>

#include "flutter/plugin/message_codec.h"

namespace deskhost::plugin {

class StandardMessageCodec final : public MessageCodec {
 public:
  // A process-wide instance (codecs are stateless).
  static std::shared_ptr<const StandardMessageCodec> Shared();

  Result<Bytes> EncodeMessage(const CodecValue& message) const override;
  Result<CodecValue> DecodeMessage(ByteView message) const override;
};

class StandardMethodCodec final : public MethodCodec {
 public:
  static std::shared_ptr<const StandardMethodCodec> Shared();

  Result<Bytes> EncodeMethodCall(const MethodCall& call) const override;
  Result<MethodCall> DecodeMethodCall(ByteView message) const override;
  Result<Bytes> EncodeSuccessEnvelope(const CodecValue& result) const override;
  Result<Bytes> EncodeErrorEnvelope(std::string_view code, std::string_view message,
                                    const CodecValue& details) const override;
  Result<CodecValue> DecodeEnvelope(ByteView envelope) const override;
};

}  // namespace deskhost::plugin
