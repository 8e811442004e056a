/*
 * JSON helpers shared by the model classes, built on RapidJSON. The readers change their output
 * only when the member exists with the expected kind, so a default set by the caller survives
 * missing or odd input. Nested records travel as text: they are encoded first and parsed again to
 * be embedded, and on reading they are turned back into text for the record's own decode.
 */
#include "chatcore/model/json_util.h"

#include <algorithm>

#include "chatcore/model/message_content.h"
#include "chatcore/platform/log.h"

namespace VeskIM::json {

bool ParseObject(const std::string& text, rapidjson::Document& doc) {
  // Iterative: texts come from any sender, and one nested deep enough would
  // exhaust the stack of a recursive parse.
  doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  // Arrays, plain values and empty text are refused too, because the member lookups below require
  // an object.
  return !doc.HasParseError() && doc.IsObject();
}

std::string Compact(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  value.Accept(w);
  return Text(buffer);
}

void Key(Writer& w, const char* name) { w.Key(name); }

void String(Writer& w, const std::string& s) {
  // Passing the length keeps text with embedded zero bytes whole.
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

bool ObjectMember(Writer& w, const char* name, const std::string& objectText) {
  rapidjson::Document doc;
  // Parsed before the key is written: a key without a value would leave the surrounding object
  // malformed.
  if (!ParseObject(objectText, doc)) return false;
  w.Key(name);
  doc.Accept(w);
  return true;
}

static const rapidjson::Value* Member(const rapidjson::Value& obj, const char* name) {
  auto it = obj.FindMember(name);
  return it == obj.MemberEnd() ? nullptr : &it->value;
}

void ReadString(const rapidjson::Value& obj, const char* name, std::string& out) {
  const rapidjson::Value* v = Member(obj, name);
  if (v && v->IsString()) out.assign(v->GetString(), v->GetStringLength());
}

void ReadInt(const rapidjson::Value& obj, const char* name, std::int32_t& out) {
  const rapidjson::Value* v = Member(obj, name);
  // IsInt holds only for integers that fit 32 bits, so 3000000000, 1.5 and "7" all leave the
  // output unchanged.
  if (v && v->IsInt()) out = v->GetInt();
}

void ReadInt64(const rapidjson::Value& obj, const char* name, std::int64_t& out) {
  const rapidjson::Value* v = Member(obj, name);
  if (v && v->IsInt64()) out = v->GetInt64();
}

void ReadUint(const rapidjson::Value& obj, const char* name, std::uint32_t& out) {
  const rapidjson::Value* v = Member(obj, name);
  if (v && v->IsUint()) out = v->GetUint();
}

void ReadBool(const rapidjson::Value& obj, const char* name, bool& out) {
  const rapidjson::Value* v = Member(obj, name);
  // Numbers do not count: a member written as 1 leaves the output as it was.
  if (v && v->IsBool()) out = v->GetBool();
}

// An object is accepted as its compact text, so { "a": 1 } yields {"a":1}. A member that is
// present but null, a number, a boolean or an array gives kWrongKind and leaves the output alone.
FreeText ReadFreeText(const rapidjson::Value& obj, const char* name, std::string& out) {
  const rapidjson::Value* v = Member(obj, name);
  if (!v) return FreeText::kAbsent;
  if (v->IsString()) {
    out.assign(v->GetString(), v->GetStringLength());
    return FreeText::kTaken;
  }
  if (v->IsObject()) {
    out = Compact(*v);
    return FreeText::kTaken;
  }
  return FreeText::kWrongKind;
}

void WriteExtra(Writer& w, const MessageContent& c) {
  if (c.extra.empty()) return;
  w.Key("extra");
  String(w, c.extra);
}

void WriteSharedTail(Writer& w, const MessageContent& c) {
  // A user without an id and a mention of type 0 are left out altogether, not written as empty
  // objects.
  if (!c.user.id.empty()) ObjectMember(w, "user", c.user.encode());
  if (c.mentionedInfo.type != 0) {
    const std::string mentioned = c.mentionedInfo.encode();
    Log(kLogDebug, "ddd", "the mentioned encode is %s", mentioned.c_str());
    ObjectMember(w, "mentionedInfo", mentioned);
  }
}

// A nested record given as an object or as a string holding JSON.
static bool NestedText(const rapidjson::Value& obj, const char* name, std::string& out) {
  const rapidjson::Value* v = Member(obj, name);
  if (!v) return false;
  if (v->IsObject()) {
    out = Compact(*v);
    return true;
  }
  if (v->IsString()) {
    out.assign(v->GetString(), v->GetStringLength());
    return true;
  }
  return false;
}

void ReadSharedTail(const rapidjson::Value& obj, MessageContent& c) {
  // One buffer serves both records, since NestedText replaces its whole content whenever it
  // returns true.
  std::string text;
  if (NestedText(obj, "user", text)) c.user.decode(text);
  if (NestedText(obj, "mentionedInfo", text)) c.mentionedInfo.decode(text);
}

std::string Backslashed(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

}  // namespace VeskIM::json
