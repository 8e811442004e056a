/*
 * Implements the contents that keep their text as received. A user-defined factory holds the name,
 * flags and search keys and creates contents that point back to it, while an unknown content
 * carries its own name and has no factory. Both kinds encode by returning the stored text and
 * decode by replacing it, without checking that it is JSON. Parsing happens only in
 * getSearchableWord, anew on each call.
 */
#include "chatcore/model/user_define_content.h"

#include "chatcore/model/json_util.h"
#include "chatcore/platform/log.h"

namespace VeskIM {

UserDefineMessageContentFactory::UserDefineMessageContentFactory(
    std::string objectName, std::int32_t flags, std::vector<std::string> searchKeys)
    : objectName_(std::move(objectName)), searchKeys_(std::move(searchKeys)), flags_(flags) {}

std::string UserDefineMessageContentFactory::getObjectName() const { return objectName_; }
std::int32_t UserDefineMessageContentFactory::getPersistentFlag() const { return flags_; }
std::vector<std::string> UserDefineMessageContentFactory::getSearchKeys() const {
  return searchKeys_;
}
// The new content stores a plain pointer to this factory, so the factory must outlive it and its
// clones wherever they use that pointer.
std::unique_ptr<MessageContent> UserDefineMessageContentFactory::create() const {
  return std::make_unique<UserDefineMessageContent>(this);
}

// The keys are copied here, so a search does not go back to the factory. A null factory gives no
// keys and therefore no searchable words.
UserDefineMessageContent::UserDefineMessageContent(const UserDefineMessageContentFactory* f)
    : factory(f), searchKeys(f ? f->getSearchKeys() : std::vector<std::string>{}) {}

std::string UserDefineMessageContent::encode() const { return json; }
void UserDefineMessageContent::decode(const std::string& text) { json = text; }

MessageContentFactory* UserDefineMessageContent::getFactory() const {
  // Factories are never changed after construction; the interface is just
  // not const-qualified.
  return const_cast<UserDefineMessageContentFactory*>(factory);
}

std::unique_ptr<MessageContent> UserDefineMessageContent::clone() const {
  return std::make_unique<UserDefineMessageContent>(*this);
}

// Keys form the outer loop, so words follow key order, not member order: keys "b", "a" over
// {"a":"1","x":{"b":"2"}} give "2\n1".
std::string UserDefineMessageContent::getSearchableWord() const {
  rapidjson::Document doc;
  if (!json::ParseObject(json, doc)) return {};
  std::string words;
  auto append = [&words](const rapidjson::Value& v) {
    // Tests the text gathered so far, so an empty first match leaves no leading newline.
    if (!words.empty()) words += '\n';
    words.append(v.GetString(), v.GetStringLength());
  };
  // Lengths are compared as well as bytes, so key "ab" does not match a member "abc". Values that
  // are not strings never match.
  auto matches = [](const auto& m, const std::string& key) {
    return m.value.IsString() && key.size() == m.name.GetStringLength() &&
           key.compare(0, key.size(), m.name.GetString(), m.name.GetStringLength()) == 0;
  };
  for (const std::string& key : searchKeys) {
    for (const auto& member : doc.GetObject()) {
      if (matches(member, key)) {
        // An object whose own name equals the key fails the string test above and is still
        // searched inside.
        append(member.value);
      } else if (member.value.IsObject()) {
        for (const auto& inner : member.value.GetObject()) {
          if (matches(inner, key)) append(inner.value);
        }
      }
    }
  }
  return words;
}

UnknownMessageContent::UnknownMessageContent(std::string name, std::string raw)
    : objectName(std::move(name)), data(std::move(raw)) {}

std::string UnknownMessageContent::serialize() const {
  Log(kLogWarning, "UnknownMessageContent", "You not implement serialize function");
  return encode();
}

void UnknownMessageContent::unserialize(const std::string& text) {
  Log(kLogWarning, "UnknownMessageContent", "You not implement unserialize function");
  decode(text);
}

std::string UnknownMessageContent::encode() const { return data; }
void UnknownMessageContent::decode(const std::string& text) { data = text; }
// Callers must allow for null here; the name comes from getObjectName instead.
MessageContentFactory* UnknownMessageContent::getFactory() const { return nullptr; }
std::unique_ptr<MessageContent> UnknownMessageContent::clone() const {
  return std::make_unique<UnknownMessageContent>(*this);
}
std::string UnknownMessageContent::getObjectName() const { return objectName; }

}  // namespace VeskIM
