/*
 * Turns window key callbacks into JSON text messages. SendKeyEvent fills a KeyEventMessage,
 * ToJsonText writes it out, and the text goes to the channel wrapped as a JsonText value for the
 * shared codec to turn into bytes. InitPlugin has to run first because it creates the channel; key
 * events before that are dropped silently. A failed send is printed and goes no further.
 */
#include "flutter/keyevent_plugin.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/console.h"
#include "flutter/plugin/json_method_codec.h"

namespace deskhost {

namespace {

// These equal GLFW_RELEASE, GLFW_PRESS and GLFW_REPEAT, the actions GLFW passes to a key callback.
constexpr int kActionRelease = 0;
constexpr int kActionPress = 1;
constexpr int kActionRepeat = 2;

// The message's default text form: its fields in order between braces.
std::string describe(const KeyEventMessage& m) {
  return "{" + m.toolkit + " " + std::to_string(m.key_code) + " " + m.type + " " +
         std::to_string(m.scan_code) + " " + std::to_string(m.modifiers) + " " + m.keymap + "}";
}

}  // namespace

std::shared_ptr<const KeyEventJsonMessageCodec> KeyEventJsonMessageCodec::Shared() {
  // A function-local static is built once, on first use, even if several threads get here
  // together.
  static const auto codec = std::make_shared<const KeyEventJsonMessageCodec>();
  return codec;
}

Result<plugin::Bytes> KeyEventJsonMessageCodec::EncodeMessage(
    const plugin::CodecValue& message) const {
  DESKHOST_ASSIGN_OR_RETURN(std::string text, plugin::ToJson(message));
  return plugin::Bytes(text.begin(), text.end());
}

Result<plugin::CodecValue> KeyEventJsonMessageCodec::DecodeMessage(plugin::ByteView) const {
  return plugin::CodecValue();
}

std::string ToJsonText(const KeyEventMessage& m) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  auto string = [&w](const std::string& s) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  w.StartObject();
  w.Key("toolkit");
  string(m.toolkit);
  w.Key("keyCode");
  w.Int64(m.key_code);
  w.Key("type");
  string(m.type);
  w.Key("scanCode");
  w.Int64(m.scan_code);
  w.Key("modifiers");
  w.Int64(m.modifiers);
  w.Key("keymap");
  string(m.keymap);
  w.EndObject();
  return buffer.GetString();
}

Status KeyEventPlugin::InitPlugin(plugin::BinaryMessenger& messenger) {
  channel_ = std::make_unique<plugin::BasicMessageChannel>(messenger, "flutter/keyevent",
                                                           KeyEventJsonMessageCodec::Shared());
  return Ok();
}

void KeyEventPlugin::SendKeyEvent(int key, int scancode, int action, int mods) {
  if (!channel_) return;
  KeyEventMessage message;
  switch (action) {
    case kActionRelease:
      message.type = "keyup";
      break;
    // A held key arrives as press, repeat, repeat, release and goes out as three keydown messages
    // and one keyup.
    case kActionPress:
    case kActionRepeat:
      message.type = "keydown";
      break;
    default:
      PrintLine("deskhost: Unknown key event type: " + std::to_string(action));
      return;
  }
  message.toolkit = "glfw";
  message.key_code = key;
  message.scan_code = scancode;
  message.modifiers = mods;
  message.keymap = "linux";
  Status sent = channel_->Send(plugin::CodecValue(plugin::JsonText{ToJsonText(message)}));
  if (!sent.ok()) {
    PrintLine("deskhost: Failed to send raw_keyboard event " + describe(message) + ": " +
              sent.error().Text());
  }
}

}  // namespace deskhost
