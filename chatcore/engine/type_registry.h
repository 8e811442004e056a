// The message-type registries of the engine client: registered flags per
// object name, the unread-bearing names and the command-type names. Each
// registry sits behind its own lock; no call holds two.
//
// Threads: any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace VeskCloud {

class TypeRegistry {
 public:
  void RegisterFlags(const std::string& object_name, int32_t flags);
  // The registered flags, or nullopt-like: *found false and 0.
  int32_t Flags(const std::string& object_name, bool* found = nullptr) const;

  void RegisterUnreadBearing(const std::string& object_name);
  bool IsUnreadBearing(const std::string& object_name) const;

  void RegisterCommandType(const std::string& object_name);
  bool IsCommandType(const std::string& object_name) const;

 private:
  mutable std::mutex flags_mu_;
  std::map<std::string, int32_t> flags_;
  mutable std::mutex unread_mu_;
  std::set<std::string> unread_;
  mutable std::mutex command_mu_;
  std::set<std::string> command_;
};

}  // namespace VeskCloud
