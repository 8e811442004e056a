/*
 * Writes a user record as a small JSON object and reads it back; both directions do nothing useful
 * without an id.
 */
#include "chatcore/model/user_info.h"

#include "chatcore/model/json_util.h"

namespace VeskIM {

std::string UserInfo::encode() const {
  if (id.empty()) return {};
  rapidjson::StringBuffer buffer;
  json::Writer w(buffer);
  w.StartObject();
  w.Key("id");
  json::String(w, id);
  if (!name.empty()) {
    w.Key("name");
    json::String(w, name);
  }
  if (!portraitUri.empty()) {
    w.Key("icon");
    json::String(w, portraitUri);
  }
  w.EndObject();
  return json::Text(buffer);
}

void UserInfo::decode(const std::string& text) {
  rapidjson::Document doc;
  // Returning here leaves all three fields as they were.
  if (!json::ParseObject(text, doc) || !doc.HasMember("id")) return;
  json::ReadString(doc, "id", id);
  json::ReadString(doc, "name", name);
  // Presence decides, not content: given "icon":"" and "portrait":"x", the portrait member is not
  // consulted.
  if (doc.HasMember("icon")) {
    json::ReadString(doc, "icon", portraitUri);
  } else {
    json::ReadString(doc, "portrait", portraitUri);
  }
}

bool operator==(const UserInfo& a, const UserInfo& b) {
  return a.id == b.id && a.name == b.name && a.portraitUri == b.portraitUri;
}

}  // namespace VeskIM
