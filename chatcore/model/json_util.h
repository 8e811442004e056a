// Private helpers of the model's JSON forms (RapidJSON, compact output).
#pragma once

#include <cstdint>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace VeskIM {

class MessageContent;

namespace json {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Parses `text`; true only when it is a JSON object.
bool ParseObject(const std::string& text, rapidjson::Document& doc);

// Compact text of a value.
std::string Compact(const rapidjson::Value& value);

// The text written into `buffer`, with its length (a string may hold zero bytes).
inline std::string Text(const rapidjson::StringBuffer& buffer) {
  return std::string(buffer.GetString(), buffer.GetSize());
}

void Key(Writer& w, const char* name);
void String(Writer& w, const std::string& s);
// A nested object from JSON text; false (nothing written) when the text is
// not an object. The caller writes the member name only after success, so
// this takes the name too.
bool ObjectMember(Writer& w, const char* name, const std::string& objectText);

// Members read when present and of the right kind; otherwise the field keeps
// its value.
void ReadString(const rapidjson::Value& obj, const char* name, std::string& out);
void ReadInt(const rapidjson::Value& obj, const char* name, std::int32_t& out);
void ReadInt64(const rapidjson::Value& obj, const char* name, std::int64_t& out);
void ReadUint(const rapidjson::Value& obj, const char* name, std::uint32_t& out);
void ReadBool(const rapidjson::Value& obj, const char* name, bool& out);

enum class FreeText { kAbsent, kTaken, kWrongKind };
// A free-text member: a string as it is, an object as compact text.
FreeText ReadFreeText(const rapidjson::Value& obj, const char* name, std::string& out);

// "extra" if set, written by every class before the shared tail.
void WriteExtra(Writer& w, const MessageContent& c);
// "user" and "mentionedInfo" after the class's own members.
void WriteSharedTail(Writer& w, const MessageContent& c);
void ReadSharedTail(const rapidjson::Value& obj, MessageContent& c);

// Every slash replaced by a backslash.
std::string Backslashed(std::string s);

}  // namespace json
}  // namespace VeskIM
