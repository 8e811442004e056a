#include "flutter/keyevent_plugin.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/console.h"
#include "flutter/plugin/json_method_codec.h"

namespace deskhost {

namespace {

constexpr int kActionRelease = 0;
constexpr int kActionPress = 1;
constexpr int kActionRepeat = 2;

// The message's default text form: its fields in order between braces.
std::string describe(const keyEventMessage& m) {
  return "{" + m.Toolkit + " " + std::to_string(m.KeyCode) + " " + m.Type + " " +
         std::to_string(m.ScanCode) + " " + std::to_string(m.Modifiers) + " " + m.Keymap + "}";
}

}  // namespace

std::shared_ptr<const keyEventJSONMessageCodec> keyEventJSONMessageCodec::Shared() {
  static const auto codec = std::make_shared<const keyEventJSONMessageCodec>();
  return codec;
}

Result<plugin::Bytes> keyEventJSONMessageCodec::EncodeMessage(
    const plugin::CodecValue& message) const {
  DESKHOST_ASSIGN_OR_RETURN(std::string text, plugin::ToJson(message));
  return plugin::Bytes(text.begin(), text.end());
}

Result<plugin::CodecValue> keyEventJSONMessageCodec::DecodeMessage(plugin::ByteView) const {
  return plugin::CodecValue();
}

std::string ToJsonText(const keyEventMessage& m) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  auto string = [&w](const std::string& s) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  w.StartObject();
  w.Key("toolkit");
  string(m.Toolkit);
  w.Key("keyCode");
  w.Int64(m.KeyCode);
  w.Key("type");
  string(m.Type);
  w.Key("scanCode");
  w.Int64(m.ScanCode);
  w.Key("modifiers");
  w.Int64(m.Modifiers);
  w.Key("keymap");
  string(m.Keymap);
  w.EndObject();
  return buffer.GetString();
}

Status keyeventPlugin::InitPlugin(plugin::BinaryMessenger& messenger) {
  keyEventChannel = std::make_unique<plugin::BasicMessageChannel>(
      messenger, "flutter/keyevent", keyEventJSONMessageCodec::Shared());
  return Ok();
}

void keyeventPlugin::sendKeyEvent(int key, int scancode, int action, int mods) {
  if (!keyEventChannel) return;
  keyEventMessage message;
  switch (action) {
    case kActionRelease:
      message.Type = "keyup";
      break;
    case kActionPress:
    case kActionRepeat:
      message.Type = "keydown";
      break;
    default:
      PrintLine("deskhost: Unknown key event type: " + std::to_string(action));
      return;
  }
  message.Toolkit = "glfw";
  message.KeyCode = key;
  message.ScanCode = scancode;
  message.Modifiers = mods;
  message.Keymap = "linux";
  Status sent = keyEventChannel->Send(plugin::CodecValue(plugin::JsonText{ToJsonText(message)}));
  if (!sent.ok()) {
    PrintLine("deskhost: Failed to send raw_keyboard event " + describe(message) + ": " +
              sent.error().Text());
  }
}

}  // namespace deskhost
