// The factory registry: object name -> factory, shared by every thread. The
// message module owns the process-wide instance; lookups and insertions hold
// its mutex, and contents are created and filled after it is released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chatcore/model/message_content.h"

namespace VeskIM {

// Registers (object name, flags) with the protocol layer. Called on the
// registering thread, outside the registry's mutex.
using ProtocolRegistrar = std::function<void(const std::string& objectName, std::int32_t flags)>;

class ContentRegistry {
 public:
  ContentRegistry() = default;
  ContentRegistry(const ContentRegistry&) = delete;
  ContentRegistry& operator=(const ContentRegistry&) = delete;

  // The process-wide registry (never destroyed). Any thread.
  static ContentRegistry& shared();

  // Sets the hook that tells the protocol layer about names and flags.
  void setProtocolRegistrar(ProtocolRegistrar registrar);

  // Sets the entry for the factory's name (replacing an earlier one), then
  // registers (name, flags) with the protocol layer. The factory must live
  // as long as the registry.
  void addFactory(MessageContentFactory* factory);

  // Adds the nine built-in classes in their fixed order.
  void addBuiltInFactories();

  // The run-time registration behind registerMessage: a new name gets a
  // UserDefineMessageContentFactory, a known one keeps its factory. The
  // protocol layer gets flags 0 for status types, else `flags` (nothing
  // when `tellProtocol` is false).
  void registerMessage(const std::string& objectName, std::int32_t flags,
                       std::vector<std::string> searchKeys = {}, bool tellProtocol = true);

  // The factory for the name, or null.
  MessageContentFactory* find(const std::string& objectName) const;

  // A new content filled with decode (store and server text), or an
  // UnknownMessageContent holding the name and the text. Never null.
  std::unique_ptr<MessageContent> getMessageContentByObjName(const std::string& objectName,
                                                             const std::string& json) const;
  // As above, filled with unserialize (text given by a sending caller).
  std::unique_ptr<MessageContent> getMessageContentByObjNameForUnity(const std::string& objectName,
                                                                     const std::string& json) const;

 private:
  mutable std::mutex mutex_;  // guards factories_, owned_ and registrar_
  std::map<std::string, MessageContentFactory*> factories_;
  std::vector<std::unique_ptr<MessageContentFactory>> owned_;
  ProtocolRegistrar registrar_;
};

// The process-wide registry's lookups.
std::unique_ptr<MessageContent> getMessageContentByObjName(const std::string& objectName,
                                                           const std::string& json);
std::unique_ptr<MessageContent> getMessageContentByObjNameForUnity(const std::string& objectName,
                                                                   const std::string& json);

}  // namespace VeskIM
