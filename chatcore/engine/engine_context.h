// What commands and the sync reach while they run: where requests go, the
// user's store, the engine client (user id, clock offset, connect time), the
// message-type registries, the sync state and the wall clock.
//
// Ownership: every pointer is owned by whoever assembled the context (the
// client object in the product, the test fixture in tests) and outlives all
// commands made with it. Threads: read-only after set-up; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "chatcore/protocol/engine_client.h"

namespace VeskIM {
class MessageStore;
}

namespace VeskCloud {

class IRequestSender;
class TypeRegistry;
class CMessageSync;

struct EngineContext {
  IRequestSender* sender = nullptr;
  VeskIM::MessageStore* store = nullptr;
  CEngineClient* client = nullptr;
  TypeRegistry* types = nullptr;
  CMessageSync* sync = nullptr;
  // Unix milliseconds.
  std::function<int64_t()> now_ms;
  // Milliseconds of a monotonic clock (intervals; a wall-clock jump must
  // neither fire nor starve them).
  std::function<int64_t()> steady_ms;
  // The searchable text of a content (object name, content JSON).
  std::function<std::string(const std::string&, const std::string&)> searchable;
  // Whether the commands' protobuf schema is loaded.
  std::function<bool()> schema_loaded;

  int64_t Now() const;
  int64_t Steady() const;
  bool SchemaLoaded() const;
  std::string Searchable(const std::string& object_name, const std::string& content) const;
};

}  // namespace VeskCloud
