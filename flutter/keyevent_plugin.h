#pragma once
// The "flutter/keyevent" channel: every raw key event of the main window as a
// small JSON message.

#include <cstdint>
#include <memory>
#include <string>

#include "flutter/plugin/basic_message_channel.h"
#include "flutter/plugin/message_codec.h"
#include "flutter/plugins.h"

namespace deskhost {

// Encodes a value as JSON text; decodes any reply as nothing.
class keyEventJSONMessageCodec final : public plugin::MessageCodec {
 public:
  static std::shared_ptr<const keyEventJSONMessageCodec> Shared();
  Result<plugin::Bytes> EncodeMessage(const plugin::CodecValue& message) const override;
  Result<plugin::CodecValue> DecodeMessage(plugin::ByteView message) const override;
};

struct keyEventMessage {
  std::string Toolkit;    // "toolkit"
  int64_t KeyCode = 0;    // "keyCode"
  std::string Type;       // "type"
  int64_t ScanCode = 0;   // "scanCode"
  int64_t Modifiers = 0;  // "modifiers"
  std::string Keymap;     // "keymap"
};

// The message as JSON text, keys in field order.
std::string ToJsonText(const keyEventMessage& message);

class keyeventPlugin final : public Plugin {
 public:
  // Opens the channel. Main thread.
  Status InitPlugin(plugin::BinaryMessenger& messenger) override;

  // The window's key callback, after the text input plugin's: sends the
  // event without awaiting a reply. Main thread.
  void sendKeyEvent(int key, int scancode, int action, int mods);

 private:
  std::unique_ptr<plugin::BasicMessageChannel> keyEventChannel;  // main thread
};

}  // namespace deskhost
