// The sender's user record carried inside a content's JSON.
#pragma once

#include <string>

namespace VeskIM {

class UserInfo {
 public:
  virtual ~UserInfo() = default;
  // Empty text when `id` is empty; else {"id", "name" if set, "icon" if set}.
  virtual std::string encode() const;
  // Reads nothing unless "id" is present; the portrait comes from "icon",
  // or from "portrait" when "icon" is absent.
  virtual void decode(const std::string& json);

  std::string id;
  std::string name;
  std::string portraitUri;
};

bool operator==(const UserInfo& a, const UserInfo& b);

}  // namespace VeskIM
