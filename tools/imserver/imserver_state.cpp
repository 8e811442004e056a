/*
 * Turns the server's JSON users file into one in-memory UserTable, and holds two small helpers for
 * pulling a string out of JSON text and for writing whole lines to stdout. LoadUsers checks each
 * section's shape before copying from it, so the typed getters run only on values of the right
 * type. The first bad required entry ends the load with a message in *error and no table, so a
 * caller sees a full table or none. The helpers share no state with the loader.
 */
#include "tools/imserver/imserver_state.h"

#include <rapidjson/document.h>

#include <cstdio>

#include "chatcore/platform/os_file.h"

namespace imserver {

// error must point to a live string, because failure paths write through it without a null check.
// On success it is left untouched, so test the returned optional, not the text.
std::optional<UserTable> LoadUsers(const std::string& path, std::string* error) {
  std::string text;
  if (VeskCloud::os::ReadWholeFile(path, &text) != 0) {
    *error = "cannot read " + path;
    return std::nullopt;
  }
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    *error = "users file is not a JSON object";
    return std::nullopt;
  }
  UserTable table;
  // HasMember/operator[] rather than FindMember: clang warns on comparing
  // RapidJSON's member iterators under C++20.
  if (!doc.HasMember("appKey") || !doc["appKey"].IsString() ||
      doc["appKey"].GetStringLength() == 0) {
    *error = "users file needs a non-empty \"appKey\"";
    return std::nullopt;
  }
  table.app_key = doc["appKey"].GetString();
  if (!doc.HasMember("users") || !doc["users"].IsArray()) {
    *error = "users file needs a \"users\" array";
    return std::nullopt;
  }
  for (const auto& u : doc["users"].GetArray()) {
    if (!u.IsObject() || !u.HasMember("token") || !u.HasMember("userId") ||
        !u["token"].IsString() || !u["userId"].IsString() || u["token"].GetStringLength() == 0) {
      *error = "each user needs string \"token\" and \"userId\"";
      return std::nullopt;
    }
    const std::string id = u["userId"].GetString();
    // A repeated token takes the userId of its last entry. Several tokens may map to one userId,
    // which lets a user appear more than once in the array. An empty userId is accepted, unlike an
    // empty token.
    table.user_by_token[u["token"].GetString()] = id;
    table.user_ids.insert(id);
    // Optional, but a malformed block fails the whole load. IsInt looks at how the number was
    // parsed: 60 passes, while 60.0 is held as a double and is rejected. The text of startTime is
    // not checked here.
    if (u.HasMember("quietHours")) {
      const auto& q = u["quietHours"];
      if (!q.IsObject() || !q.HasMember("startTime") || !q["startTime"].IsString() ||
          !q.HasMember("period") || !q["period"].IsInt()) {
        *error = "\"quietHours\" needs string \"startTime\" and integer \"period\"";
        return std::nullopt;
      }
      table.quiet_hours[id] = {q["startTime"].GetString(), q["period"].GetInt()};
    }
  }
  if (doc.HasMember("groups")) {
    if (!doc["groups"].IsArray()) {
      *error = "\"groups\" must be an array";
      return std::nullopt;
    }
    for (const auto& g : doc["groups"].GetArray()) {
      if (!g.IsObject() || !g.HasMember("id") || !g["id"].IsString() || !g.HasMember("members") ||
          !g["members"].IsArray()) {
        *error = "each group needs string \"id\" and array \"members\"";
        return std::nullopt;
      }
      // Indexing creates the group even if its member list is empty. A repeated id adds to the
      // same list: ["a"] followed by ["b"] gives a, b. Members are not checked against user_ids.
      auto& members = table.groups[g["id"].GetString()];
      for (const auto& m : g["members"].GetArray()) {
        if (!m.IsString()) {
          *error = "group members are user id strings";
          return std::nullopt;
        }
        members.push_back(m.GetString());
      }
    }
  }
  if (doc.HasMember("publicServices")) {
    if (!doc["publicServices"].IsArray()) {
      *error = "\"publicServices\" must be an array";
      return std::nullopt;
    }
    for (const auto& a : doc["publicServices"].GetArray()) {
      if (!a.IsObject() || !a.HasMember("id") || !a["id"].IsString() || !a.HasMember("name") ||
          !a["name"].IsString()) {
        *error = "each public service needs string \"id\" and \"name\"";
        return std::nullopt;
      }
      PublicAccount acc;
      acc.id = a["id"].GetString();
      acc.name = a["name"].GetString();
      // Optional fields are lenient: one of the wrong type counts as absent instead of failing the
      // load. So "type": 5 yields "mp", and a "time" of 1.5 leaves time_ms at its initial value.
      acc.type = a.HasMember("type") && a["type"].IsString() ? a["type"].GetString() : "mp";
      if (a.HasMember("portraitUrl") && a["portraitUrl"].IsString())
        acc.portrait_url = a["portraitUrl"].GetString();
      if (a.HasMember("extra") && a["extra"].IsString()) acc.extra = a["extra"].GetString();
      if (a.HasMember("time") && a["time"].IsInt64()) acc.time_ms = a["time"].GetInt64();
      table.public_accounts.push_back(std::move(acc));
    }
  }
  if (doc.HasMember("settings")) {
    if (!doc["settings"].IsArray()) {
      *error = "\"settings\" must be an array";
      return std::nullopt;
    }
    for (const auto& st : doc["settings"].GetArray()) {
      if (!st.IsObject() || !st.HasMember("userId") || !st["userId"].IsString() ||
          !st.HasMember("targetId") || !st["targetId"].IsString() || !st.HasMember("type") ||
          !st["type"].IsInt() || !st.HasMember("key") || !st["key"].IsString() ||
          !st.HasMember("value") || !st["value"].IsString()) {
        *error = "each setting needs \"userId\", \"targetId\", \"type\", \"key\", \"value\"";
        return std::nullopt;
      }
      // The braces fill the setting by position, so this order must match the field order of its
      // type.
      table.settings.push_back({st["userId"].GetString(), st["targetId"].GetString(),
                                st["type"].GetInt(), st["key"].GetString(),
                                st["value"].GetString()});
    }
  }
  return table;
}

// Returns an empty string for bad JSON, a non-object, or a missing or non-string member, so
// callers can't tell these from a member that is really "". With name "a", {"a":"x"} gives x and
// {"a":5} gives an empty string.
std::string JsonStringMember(const std::string& text, const char* name) {
  rapidjson::Document doc;
  // Iterative: clients' texts nested deep would exhaust a recursive parse's stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember(name) || !doc[name].IsString())
    return {};
  return doc[name].GetString();
}

void PrintLine(const std::string& line) {
  // One lock shared by all callers keeps the text and its newline together when threads print at
  // once.
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Stdout is usually fully buffered when piped, so without the flush a reader could wait long for
  // a finished line.
  std::fflush(stdout);
}

}  // namespace imserver
