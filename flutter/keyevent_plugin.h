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
class KeyEventJsonMessageCodec final : public plugin::MessageCodec {
 public:
  static std::shared_ptr<const KeyEventJsonMessageCodec> Shared();
  Result<plugin::Bytes> EncodeMessage(const plugin::CodecValue& message) const override;
  Result<plugin::CodecValue> DecodeMessage(plugin::ByteView message) const override;
};

struct KeyEventMessage {
  std::string toolkit;    // "toolkit"
  int64_t key_code = 0;   // "keyCode"
  std::string type;       // "type"
  int64_t scan_code = 0;  // "scanCode"
  int64_t modifiers = 0;  // "modifiers"
  std::string keymap;     // "keymap"
};

// The message as JSON text, keys in field order.
std::string ToJsonText(const KeyEventMessage& message);

class KeyEventPlugin final : public Plugin {
 public:
  // Opens the channel. Main thread.
  Status InitPlugin(plugin::BinaryMessenger& messenger) override;

  // The window's key callback, after the text input plugin's: sends the
  // event without awaiting a reply. Main thread.
  void SendKeyEvent(int key, int scancode, int action, int mods);

 private:
  std::unique_ptr<plugin::BasicMessageChannel> channel_;  // main thread
};

}  // namespace deskhost
