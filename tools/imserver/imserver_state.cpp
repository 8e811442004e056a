#include "tools/imserver/imserver_state.h"

#include <rapidjson/document.h>

#include <cstdio>

#include "chatcore/platform/os_file.h"

namespace imserver {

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
    table.user_by_token[u["token"].GetString()] = u["userId"].GetString();
  }
  return table;
}

void PrintLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace imserver
