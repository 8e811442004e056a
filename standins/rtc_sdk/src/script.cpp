/*
 * Turns JSON text into ScriptEvent values, either handed in directly or read from the file an
 * environment variable names. Both routes meet in ParseScript, which settles the outer shape and
 * has each event object checked field by field. The first bad event fails the whole text, so
 * callers get a complete list or none. Events keep the order of the text; they are not sorted by
 * time.
 */
#include "script.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace standin {
namespace {

// A scripted speaker is [uid, volume, vad].
constexpr rapidjson::SizeType kSpeakerFields = 3;

const std::map<std::string, ScriptKind>& kindNames() {
  static const std::map<std::string, ScriptKind> names = {
      {"join", ScriptKind::kUserJoined},
      {"leave", ScriptKind::kUserLeft},
      {"mute", ScriptKind::kUserMuted},
      {"volume", ScriptKind::kVolume},
      {"active_speaker", ScriptKind::kActiveSpeaker},
      {"interrupted", ScriptKind::kInterrupted},
      {"lost", ScriptKind::kLost},
      {"warning", ScriptKind::kWarning},
      {"error", ScriptKind::kError},
  };
  return names;
}

// A missing key counts as success and leaves out untouched, so the caller must preset it to the
// default. A value that is present but not an integer, such as 1.5 or "3", fails and names the
// key.
bool readInt(const rapidjson::Value& v, const char* key, int64_t& out, std::string& error) {
  auto it = v.FindMember(key);
  if (it == v.MemberEnd()) return true;
  if (!it->value.IsInt64()) {
    error = std::string("\"") + key + "\" is not an integer";
    return false;
  }
  out = it->value.GetInt64();
  return true;
}

// Fields are read and checked whatever the event's kind, so a malformed "speakers" also fails a
// "join". On failure e may be half filled and must be discarded.
bool parseEvent(const rapidjson::Value& v, ScriptEvent& e, std::string& error) {
  if (!v.IsObject()) {
    error = "an event is not an object";
    return false;
  }
  auto name = v.FindMember("event");
  if (name == v.MemberEnd() || !name->value.IsString()) {
    error = "an event has no \"event\" name";
    return false;
  }
  auto kind = kindNames().find(name->value.GetString());
  if (kind == kindNames().end()) {
    error = std::string("unknown event \"") + name->value.GetString() + "\"";
    return false;
  }
  e.kind = kind->second;
  // These are the values of missing keys: {"event":"join","uid":7} gives at_ms 0, volume 128 and
  // repeat 1. The volume default differs from the 0 in ScriptEvent itself.
  int64_t at = 0, uid = 0, volume = kDefaultUserVolume, reason = 0, code = 0, total = 0, repeat = 1;
  if (!readInt(v, "at_ms", at, error) || !readInt(v, "uid", uid, error) ||
      !readInt(v, "volume", volume, error) || !readInt(v, "reason", reason, error) ||
      !readInt(v, "code", code, error) || !readInt(v, "total", total, error) ||
      !readInt(v, "repeat", repeat, error)) {
    return false;
  }
  if (at < 0 || repeat < 1) {
    error = "\"at_ms\" or \"repeat\" out of range";
    return false;
  }
  e.at_ms = static_cast<int>(at);
  e.uid = static_cast<agora::rtc::uid_t>(uid);
  e.volume = static_cast<unsigned int>(volume);
  e.reason = static_cast<int>(reason);
  e.code = static_cast<int>(code);
  e.total = static_cast<int>(total);
  e.repeat = static_cast<int>(repeat);
  if (auto m = v.FindMember("muted"); m != v.MemberEnd()) {
    if (!m->value.IsBool()) {
      error = "\"muted\" is not a bool";
      return false;
    }
    e.muted = m->value.GetBool();
  }
  if (auto m = v.FindMember("message"); m != v.MemberEnd()) {
    if (!m->value.IsString()) {
      error = "\"message\" is not a string";
      return false;
    }
    e.message = m->value.GetString();
  }
  if (auto s = v.FindMember("speakers"); s != v.MemberEnd()) {
    if (!s->value.IsArray()) {
      error = "\"speakers\" is not an array";
      return false;
    }
    for (const auto& entry : s->value.GetArray()) {
      // The size test must come before the indexing, which needs an existing element. [7, 200, 1]
      // passes, while [7, 200, true] fails because vad has to be a number, and a negative entry
      // fails IsUint.
      if (!entry.IsArray() || entry.Size() != kSpeakerFields || !entry[0].IsUint() ||
          !entry[1].IsUint() || !entry[2].IsUint()) {
        error = "a speaker is not [uid, volume, vad]";
        return false;
      }
      e.speakers.push_back({entry[0].GetUint(), entry[1].GetUint(), entry[2].GetUint()});
    }
  }
  return true;
}

}  // namespace

bool ParseScript(const std::string& json, std::vector<ScriptEvent>& events, std::string& error) {
  rapidjson::Document doc;
  doc.Parse(json.c_str(), json.size());
  if (doc.HasParseError()) {
    error = std::string("malformed JSON at offset ") + std::to_string(doc.GetErrorOffset()) + ": " +
            rapidjson::GetParseError_En(doc.GetParseError());
    return false;
  }
  // Points into doc, so doc must outlive it. An object without "events" is taken as a single
  // event, and so is an object found under "events".
  const rapidjson::Value* list = &doc;
  if (doc.IsObject() && doc.HasMember("events")) list = &doc["events"];
  // Collects into a local list so that events stays unchanged when a later entry fails. An empty
  // array succeeds and gives an empty list.
  std::vector<ScriptEvent> parsed;
  if (list->IsArray()) {
    for (const auto& v : list->GetArray()) {
      ScriptEvent e;
      if (!parseEvent(v, e, error)) return false;
      parsed.push_back(std::move(e));
    }
  } else {
    ScriptEvent e;
    if (!parseEvent(*list, e, error)) return false;
    parsed.push_back(std::move(e));
  }
  events = std::move(parsed);
  return true;
}

std::vector<ScriptEvent> LoadScheduleFromEnvironment() {
  const char* path = std::getenv(kScheduleVariable);
  // Unset and empty both mean no schedule, which is not reported as an error.
  if (path == nullptr || path[0] == '\0') return {};
  // Binary mode avoids newline translation, so the offset in a parse error matches the bytes of
  // the file.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "rtc standin: schedule %s: cannot be read\n", path);
    return {};
  }
  std::stringstream text;
  text << in.rdbuf();
  std::vector<ScriptEvent> events;
  std::string error;
  if (!ParseScript(text.str(), events, error)) {
    std::fprintf(stderr, "rtc standin: schedule %s: %s\n", path, error.c_str());
    return {};
  }
  return events;
}

}  // namespace standin
