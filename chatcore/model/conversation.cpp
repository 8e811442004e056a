/*
 * Writes a conversation as one JSON object for the application, and reads back just its target id
 * and type.
 */
#include "chatcore/model/conversation.h"

#include "chatcore/model/json_util.h"
#include "chatcore/platform/log.h"

namespace VeskIM {

std::string Conversation::serialize() const {
  if (targetId.empty()) return {};
  Log(kLogDebug, "Conversation", "serialize");
  rapidjson::StringBuffer buffer;
  json::Writer w(buffer);
  w.StartObject();
  w.Key("targetId");
  json::String(w, targetId);
  w.Key("conversationType");
  w.Int(conversationType);
  w.Key("title");
  json::String(w, title);
  w.Key("draft");
  json::String(w, draft);
  w.Key("unreadCount");
  w.Int(unreadCount);
  w.Key("m_hasUnreadMention");
  // The four booleans go out as the numbers 1 and 0, not as true and false.
  w.Int(hasUnreadMention ? 1 : 0);
  w.Key("isTop");
  w.Int(isTop ? 1 : 0);
  w.Key("isHidden");
  w.Int(isHidden ? 1 : 0);
  w.Key("isBlocked");
  w.Int(isBlocked ? 1 : 0);
  w.Key("lastestMsg");  // the key is spelt as the application reads it
  // The message is embedded as a string holding its serialized text, not as a nested object, so a
  // reader has to parse it a second time.
  json::String(w, latestMsg.serialize());
  w.Key("matchCount");
  w.Int(matchCount);
  w.EndObject();
  return json::Text(buffer);
}

void Conversation::unserialize(const std::string& text) {
  rapidjson::Document doc;
  // Text that is not a JSON object leaves both fields as they were.
  if (!json::ParseObject(text, doc)) return;
  json::ReadString(doc, "targetId", targetId);
  json::ReadInt(doc, "conversationType", conversationType);
}

}  // namespace VeskIM
