// The non-media built-in classes.
#include "chatcore/model/builtin_contents.h"

#include "chatcore/model/json_util.h"
#include "chatcore/platform/log.h"

namespace VeskIM {

// ---- Text ----

MessageContentFactory* TextMessageContent::factory() {
  // The static is built on the first call and lives until the program ends, so the returned
  // pointer is shared and must not be deleted.
  static BuiltInContentFactory<TextMessageContent> instance("QX:TxtMsg", 3);
  return &instance;
}
MessageContentFactory* TextMessageContent::getFactory() const { return factory(); }
std::unique_ptr<MessageContent> TextMessageContent::clone() const {
  return std::make_unique<TextMessageContent>(*this);
}
std::string TextMessageContent::getSearchableWord() const { return content; }

std::string TextMessageContent::encode() const {
  rapidjson::StringBuffer buffer;
  json::Writer w(buffer);
  w.StartObject();
  w.Key("content");
  json::String(w, content);
  // The order of these calls is the order in the JSON: own members, then "extra", then user and
  // mention. An empty extra writes nothing, so content "x" alone gives {"content":"x"}.
  json::WriteExtra(w, *this);
  json::WriteSharedTail(w, *this);
  w.EndObject();
  return json::Text(buffer);
}

void TextMessageContent::decode(const std::string& text) {
  rapidjson::Document doc;
  // Without "content" the whole text is ignored, so an "extra" or "user" beside it is not read
  // either.
  if (!json::ParseObject(text, doc) || !doc.HasMember("content")) return;
  // A wrong kind, such as the number 5, keeps the old content and is logged, and decoding goes on
  // with the extra. LogAlways is used so that the log threshold does not hide the error.
  if (json::ReadFreeText(doc, "content", content) == json::FreeText::kWrongKind) {
    LogAlways(kLogError, "TxtMsgContent", "Message content invaild");
  }
  if (json::ReadFreeText(doc, "extra", extra) == json::FreeText::kWrongKind) {
    LogAlways(kLogError, "TxtMsgContent", "extra invaild");
  }
  // The other decoders here do not make this call, so among these classes user and mention are
  // read back just for text messages.
  json::ReadSharedTail(doc, *this);
}

// ---- Command ----

MessageContentFactory* CommandMessageContent::factory() {
  static BuiltInContentFactory<CommandMessageContent> instance("QX:CmdMsg", 0);
  return &instance;
}
MessageContentFactory* CommandMessageContent::getFactory() const { return factory(); }
std::unique_ptr<MessageContent> CommandMessageContent::clone() const {
  return std::make_unique<CommandMessageContent>(*this);
}

std::string CommandMessageContent::encode() const {
  rapidjson::StringBuffer buffer;
  json::Writer w(buffer);
  w.StartObject();
  w.Key("name");
  json::String(w, name);
  w.Key("data");
  json::String(w, data);
  json::WriteExtra(w, *this);
  json::WriteSharedTail(w, *this);
  w.EndObject();
  return json::Text(buffer);
}

// No member is required here. User and mention are written by encode but not read back, so they do
// not survive a round trip.
void CommandMessageContent::decode(const std::string& text) {
  rapidjson::Document doc;
  if (!json::ParseObject(text, doc)) return;
  json::ReadString(doc, "name", name);
  json::ReadString(doc, "data", data);
  json::ReadFreeText(doc, "extra", extra);
}

// ---- Notification ----

MessageContentFactory* NotificationMessageContent::factory() {
  static BuiltInContentFactory<NotificationMessageContent> instance("QX:InfoNtf", 1);
  return &instance;
}
MessageContentFactory* NotificationMessageContent::getFactory() const { return factory(); }
std::unique_ptr<MessageContent> NotificationMessageContent::clone() const {
  return std::make_unique<NotificationMessageContent>(*this);
}

std::string NotificationMessageContent::encode() const {
  rapidjson::StringBuffer buffer;
  json::Writer w(buffer);
  w.StartObject();
  w.Key("type");
  json::String(w, type);
  w.Key("message");
  json::String(w, message);
  json::WriteExtra(w, *this);
  json::WriteSharedTail(w, *this);
  w.EndObject();
  return json::Text(buffer);
}

void NotificationMessageContent::decode(const std::string& text) {
  rapidjson::Document doc;
  if (!json::ParseObject(text, doc)) return;
  json::ReadString(doc, "type", type);
  // Free text also accepts an object and keeps it as JSON text: {"k":"v"} becomes the string
  // {"k":"v"}.
  json::ReadFreeText(doc, "message", message);
  json::ReadFreeText(doc, "extra", extra);
}

// ---- Custom and Status ----

MessageContentFactory* CustomMessageContent::factory() {
  static BuiltInContentFactory<CustomMessageContent> instance("QX:CustomMsg", 3);
  return &instance;
}
MessageContentFactory* CustomMessageContent::getFactory() const { return factory(); }
std::unique_ptr<MessageContent> CustomMessageContent::clone() const {
  return std::make_unique<CustomMessageContent>(*this);
}

std::string CustomMessageContent::encode() const {
  rapidjson::StringBuffer buffer;
  json::Writer w(buffer);
  w.StartObject();
  w.Key("content");
  json::String(w, content);
  // An empty type is left out altogether, so an untyped message encodes as {"content":"c"}.
  if (!type.empty()) {
    w.Key("type");
    json::String(w, type);
  }
  json::WriteExtra(w, *this);
  json::WriteSharedTail(w, *this);
  w.EndObject();
  return json::Text(buffer);
}

void CustomMessageContent::decode(const std::string& text) {
  rapidjson::Document doc;
  // As with text messages, a missing "content" stops the read: {"type":"k"} leaves type empty.
  if (!json::ParseObject(text, doc) || !doc.HasMember("content")) return;
  json::ReadFreeText(doc, "content", content);
  json::ReadFreeText(doc, "extra", extra);
  json::ReadString(doc, "type", type);
}

// Hides the base class's static of the same name; getFactory below must be overridden too, or a
// status message would report the custom factory.
MessageContentFactory* StatusMessageContent::factory() {
  static BuiltInContentFactory<StatusMessageContent> instance("QX:StatusMsg", 3);
  return &instance;
}
MessageContentFactory* StatusMessageContent::getFactory() const { return factory(); }
// Needed although the members are all inherited: the base version would copy just the
// CustomMessageContent part and lose the class.
std::unique_ptr<MessageContent> StatusMessageContent::clone() const {
  return std::make_unique<StatusMessageContent>(*this);
}

// Returns empty text whatever the members hold. The inherited encode still writes them, so the two
// forms are not interchangeable for this class.
std::string StatusMessageContent::serialize() const {
  Log(kLogWarning, "StatusMessageContent", "You not implement serialize function");
  return {};
}

// The argument is dropped and the members keep their values; decode is the way to fill them.
void StatusMessageContent::unserialize(const std::string&) {
  Log(kLogWarning, "StatusMessageContent", "You not implement unserialize function");
}

}  // namespace VeskIM
