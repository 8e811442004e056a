/*
 * Converts mention records to and from JSON. The four public methods are thin wrappers over one
 * private writer and one private reader, and a flag selects the alternate form, so a change to the
 * common members reaches both forms at once.
 */
#include "chatcore/model/mentioned_info.h"

#include "chatcore/model/json_util.h"

namespace VeskIM {

std::string MentionedInfo::encode() const { return encodeForm(false); }
void MentionedInfo::decode(const std::string& json) { decodeForm(json, false); }
std::string MentionedInfo::encodeAlternate() const { return encodeForm(true); }
void MentionedInfo::decodeAlternate(const std::string& json) { decodeForm(json, true); }

std::string MentionedInfo::encodeForm(bool alternate) const {
  if (type == kMentionNone) return {};
  rapidjson::StringBuffer buffer;
  json::Writer w(buffer);
  w.StartObject();
  w.Key("type");
  w.Int(type);
  // Ids are written for type 2 only: type 1 with ids a and b gives just {"type":1}.
  if (type == kMentionUsers && !userIdList.empty()) {
    w.Key("userIdList");
    w.StartArray();
    for (const std::string& id : userIdList) json::String(w, id);
    w.EndArray();
  }
  if (!mentionedContent.empty()) {
    w.Key("mentionedContent");
    json::String(w, mentionedContent);
  }
  if (alternate) {
    w.Key("isMentionedMe");
    w.Bool(isMentionedMe);
  }
  w.EndObject();
  return json::Text(buffer);
}

void MentionedInfo::decodeForm(const std::string& text, bool alternate) {
  rapidjson::Document doc;
  if (!json::ParseObject(text, doc)) return;
  json::ReadInt(doc, "type", type);
  auto list = doc.FindMember("userIdList");
  if (list != doc.MemberEnd() && list->value.IsArray()) {
    for (const auto& item : list->value.GetArray()) {
      // Ids are added to those already there, so decoding twice into one object doubles the list.
      if (item.IsString()) userIdList.emplace_back(item.GetString(), item.GetStringLength());
    }
  }
  json::ReadString(doc, "mentionedContent", mentionedContent);
  if (alternate) {
    // ReadBool leaves the field alone when the member is missing; the reset makes a missing member
    // mean false.
    isMentionedMe = false;
    json::ReadBool(doc, "isMentionedMe", isMentionedMe);
  }
}

bool operator==(const MentionedInfo& a, const MentionedInfo& b) {
  return a.type == b.type && a.userIdList == b.userIdList &&
         a.mentionedContent == b.mentionedContent && a.isMentionedMe == b.isMentionedMe;
}

}  // namespace VeskIM
