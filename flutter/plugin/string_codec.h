#pragma once
// A message that is one UTF-8 string. An empty message stands for null.

#include <memory>

#include "flutter/plugin/message_codec.h"

namespace deskhost::plugin {

class StringCodec final : public MessageCodec {
 public:
  static std::shared_ptr<const StringCodec> Shared();

  Result<Bytes> EncodeMessage(const CodecValue& message) const override;
  Result<CodecValue> DecodeMessage(ByteView message) const override;
};

// True when `bytes` are well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

}  // namespace deskhost::plugin
