/*
 * Builds the JSON text of whole lists: an outer object whose "list" array holds one small object
 * per element, in input order. Records share one template that needs nothing from them but a const
 * serialize() returning text; plain strings have their own function because they are written as
 * they are. An empty input still gives an object with an empty array.
 */
#include "chatcore/model/list_serializers.h"

#include "chatcore/model/json_util.h"
#include "chatcore/platform/log.h"

namespace VeskIM {
namespace {

template <typename T>
std::string SerializeRecords(const char* name, const std::vector<T>& records) {
  Log(kLogDebug, "Serializer", "%s", name);
  rapidjson::StringBuffer buffer;
  json::Writer w(buffer);
  w.StartObject();
  w.Key("list");
  w.StartArray();
  for (const T& record : records) {
    w.StartObject();
    w.Key("obj");
    // The record's JSON goes in as a string, not as a nested object, so its quotes are escaped and
    // a reader must parse "obj" a second time.
    json::String(w, record.serialize());
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return json::Text(buffer);
}

}  // namespace

std::string serializeMessageList(const std::vector<Message>& messages) {
  return SerializeRecords("serializeMessageList", messages);
}

std::string serializeConversationList(const std::vector<Conversation>& conversations) {
  return SerializeRecords("serializeConversationList", conversations);
}

std::string serializeAccountList(const std::vector<AccountInfo>& accounts) {
  return SerializeRecords("serializeAccountList", accounts);
}

std::string serializeStoreValueList(const std::vector<std::string>& values) {
  Log(kLogDebug, "Serializer", "serializeStoreValueList");
  rapidjson::StringBuffer buffer;
  json::Writer w(buffer);
  w.StartObject();
  w.Key("list");
  w.StartArray();
  for (const std::string& value : values) {
    w.StartObject();
    w.Key("value");
    json::String(w, value);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return json::Text(buffer);
}

}  // namespace VeskIM
