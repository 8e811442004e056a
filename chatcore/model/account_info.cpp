/*
 * Turns an account into a JSON object with a fixed member order and reads it back by the same
 * keys.
 */
#include "chatcore/model/account_info.h"

#include "chatcore/model/json_util.h"

namespace VeskIM {

std::string AccountInfo::serialize() const {
  rapidjson::StringBuffer buffer;
  json::Writer w(buffer);
  w.StartObject();
  w.Key("aType");
  w.Int(aType);
  w.Key("aId");
  json::String(w, aId);
  w.Key("aName");
  json::String(w, aName);
  w.Key("aUri");
  json::String(w, aUri);
  w.Key("aExtra");
  json::String(w, aExtra);
  w.EndObject();
  return json::Text(buffer);
}

void AccountInfo::unserialize(const std::string& text) {
  rapidjson::Document doc;
  // Text that does not parse as an object leaves the account as it was, so earlier values survive.
  if (!json::ParseObject(text, doc)) return;
  json::ReadInt(doc, "aType", aType);
  json::ReadString(doc, "aId", aId);
  json::ReadString(doc, "aName", aName);
  json::ReadString(doc, "aUri", aUri);
  json::ReadString(doc, "aExtra", aExtra);
}

}  // namespace VeskIM
