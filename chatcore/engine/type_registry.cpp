/*
 * Keeps three separate tables keyed by object name. Registering and looking up take the same lock
 * for their table, so calls may come in any order from any thread. A name missing from a table is
 * a normal answer: false, or flags of 0.
 */
#include "chatcore/engine/type_registry.h"

namespace VeskCloud {

void TypeRegistry::RegisterFlags(const std::string& object_name, int32_t flags) {
  std::lock_guard<std::mutex> lock(flags_mu_);
  // A second registration of the same name replaces the earlier flags.
  flags_[object_name] = flags;
}

int32_t TypeRegistry::Flags(const std::string& object_name, bool* found) const {
  std::lock_guard<std::mutex> lock(flags_mu_);
  auto it = flags_.find(object_name);
  // This tells a name registered with flags 0 from an unknown one, as both return 0.
  if (found != nullptr) *found = it != flags_.end();
  return it != flags_.end() ? it->second : 0;
}

void TypeRegistry::RegisterUnreadBearing(const std::string& object_name) {
  std::lock_guard<std::mutex> lock(unread_mu_);
  unread_.insert(object_name);
}

bool TypeRegistry::IsUnreadBearing(const std::string& object_name) const {
  std::lock_guard<std::mutex> lock(unread_mu_);
  return unread_.count(object_name) != 0;
}

void TypeRegistry::RegisterCommandType(const std::string& object_name) {
  std::lock_guard<std::mutex> lock(command_mu_);
  command_.insert(object_name);
}

bool TypeRegistry::IsCommandType(const std::string& object_name) const {
  std::lock_guard<std::mutex> lock(command_mu_);
  return command_.count(object_name) != 0;
}

}  // namespace VeskCloud
