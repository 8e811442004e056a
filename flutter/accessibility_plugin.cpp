/*
 * Registers one handler that ignores its argument and replies with a default-constructed
 * CodecValue, the null value; channel_ keeps the channel object alive after InitPlugin returns.
 */
#include "flutter/accessibility_plugin.h"

#include "flutter/plugin/standard_codec.h"

namespace deskhost {

Status AccessibilityPlugin::InitPlugin(plugin::BinaryMessenger& messenger) {
  channel_ = std::make_unique<plugin::BasicMessageChannel>(messenger, "flutter/accessibility",
                                                           plugin::StandardMessageCodec::Shared());
  channel_->SetMessageHandler(
      [](const plugin::CodecValue&) -> Result<plugin::CodecValue> { return plugin::CodecValue(); });
  return Ok();
}

}  // namespace deskhost
