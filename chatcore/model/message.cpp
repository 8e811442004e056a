/*
 * Copies messages and converts them to and from JSON. The two directions use different content
 * layouts: serialize() puts the content's own text beside an outer "objectName", while
 * unserialize() expects "content" to hold an envelope with both the name and the object. The
 * registry turns that name into a factory, which creates the content that then reads its own text.
 */
#include "chatcore/model/message.h"

#include "chatcore/model/content_registry.h"
#include "chatcore/model/json_util.h"
#include "chatcore/model/user_define_content.h"
#include "chatcore/platform/log.h"

namespace VeskIM {

// Written by hand because the content pointer cannot be copied. A new field must be added to this
// list too, or copies silently lose it.
Message::Message(const Message& other)
    : SerializableObject(),
      conversationType(other.conversationType),
      targetId(other.targetId),
      direction(other.direction),
      senderUserId(other.senderUserId),
      status(other.status),
      sentTime(other.sentTime),
      content(other.content ? other.content->clone() : nullptr),
      messageId(other.messageId),
      messageUid(other.messageUid),
      requestSeq(other.requestSeq) {}

Message& Message::operator=(const Message& other) {
  if (this != &other) {
    // The copy is finished before this object changes, so an exception while cloning leaves it
    // intact.
    Message copy(other);
    *this = std::move(copy);
  }
  return *this;
}

std::string Message::serialize() const {
  Log(kLogDebug, "Message", "serialize");
  rapidjson::StringBuffer buffer;
  json::Writer w(buffer);
  w.StartObject();
  w.Key("conversationType");
  w.Int(conversationType);
  w.Key("targetId");
  json::String(w, targetId);
  w.Key("direction");
  w.Int(direction);
  w.Key("senderUserId");
  json::String(w, senderUserId);
  w.Key("status");
  w.Int(status);
  if (sentTime != 0) {
    w.Key("sentTime");
    w.Int64(sentTime);
  }
  if (content) {
    w.Key("objectName");
    json::String(w, content->getObjectName());
    w.Key("content");
    json::String(w, content->serialize());
  }
  w.Key("messageId");
  w.Int(messageId);
  if (!messageUid.empty()) {
    w.Key("messageUid");
    json::String(w, messageUid);
  }
  w.EndObject();
  return json::Text(buffer);
}

// The "content" member of a caller's message: {"objectName", "object"}.
static std::unique_ptr<MessageContent> ContentFromEnvelope(const rapidjson::Value& member) {
  if (!member.IsString()) return nullptr;
  rapidjson::Document envelope;
  if (!json::ParseObject(std::string(member.GetString(), member.GetStringLength()), envelope)) {
    return nullptr;
  }
  std::string objectName;
  json::ReadString(envelope, "objectName", objectName);
  std::string object;
  json::ReadFreeText(envelope, "object", object);
  MessageContentFactory* factory = ContentRegistry::shared().find(objectName);
  // The unregistered name is not kept, only the object text.
  if (!factory) return std::make_unique<UnknownMessageContent>(std::string(), object);
  std::unique_ptr<MessageContent> content = factory->create();
  // The content is new, so members missing from the text keep their defaults.
  content->unserialize(object);
  return content;
}

void Message::unserialize(const std::string& text) {
  Log(kLogDebug, "Message", "unserialize");
  rapidjson::Document doc;
  if (!json::ParseObject(text, doc)) return;
  json::ReadInt(doc, "conversationType", conversationType);
  json::ReadString(doc, "targetId", targetId);
  json::ReadInt(doc, "direction", direction);
  json::ReadString(doc, "senderUserId", senderUserId);
  json::ReadInt(doc, "status", status);
  json::ReadInt64(doc, "sentTime", sentTime);
  json::ReadInt(doc, "messageId", messageId);
  auto it = doc.FindMember("content");
  // Once the member exists it replaces the old content, and an unusable envelope yields null,
  // which removes it.
  if (it != doc.MemberEnd()) content = ContentFromEnvelope(it->value);
}

}  // namespace VeskIM
