// The client object: one per process, made by the first initWithAppkey. It
// owns the three modules, the engine client with the command and sync
// layers, and the port through which the connectivity module reaches
// navigation and the engine.
//
// Threads: init on the caller's thread (serialised by init_mu_); the
// accessors from any thread once initialised(). Objects live until the
// process ends (never destroyed: callbacks may still be running on engine
// threads at exit).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chatcore/api/connectivity_module.h"
#include "chatcore/api/message_module.h"
#include "chatcore/api/timer_queue.h"
#include "chatcore/engine/engine_context.h"
#include "chatcore/engine/message_sync.h"
#include "chatcore/engine/request_sender.h"
#include "chatcore/engine/type_registry.h"
#include "chatcore/protocol/engine_client.h"

namespace VeskIM {

// The storage module: a facade whose slots do nothing (the store is opened
// by the engine when a connect succeeds).
class StorageModule final : public IModule {};

class VeskIMLib {
 public:
  static VeskIMLib& Instance();

  // Initialises with the app key; false (logged) for an empty key or when
  // already initialised.
  bool init(const std::string& appKey);
  bool initialised() const { return initialised_.load(); }

  ConnectivityModule& connectivity() { return *connectivity_; }
  MessageModule& messages() { return *messages_; }
  StorageModule& storage() { return storage_; }
  // Null before init.
  VeskCloud::CEngineClient* engine() { return initialised() ? &engine_ : nullptr; }
  const VeskCloud::EngineContext* context() { return &context_; }
  VeskCloud::TypeRegistry& types() { return types_; }
  VeskCloud::CMessageSync& sync() { return *sync_; }
  SendRegistry& registry() { return registry_; }
  std::string appKey();

  // Gives the user id to the platform and every module.
  void setCurrentUser(const std::string& userId);

  // Tests only (testing/client_reset.h), so that every test of a process
  // starts from a fresh object: signs the current object out, stops its
  // periodic work and closes its store, keeps it alive for any late engine
  // callback, and makes a new object the instance. Caller's thread, with no
  // export running.
  static void RenewForTesting();

 private:
  class Port;
  VeskIMLib();

  std::mutex init_mu_;
  std::atomic<bool> initialised_{false};
  std::string app_key_;

  VeskCloud::CEngineClient engine_;
  VeskCloud::ChannelSender sender_;
  VeskCloud::TypeRegistry types_;
  VeskCloud::EngineContext context_;
  std::unique_ptr<VeskCloud::CMessageSync> sync_;
  SendRegistry registry_;
  std::unique_ptr<Port> port_;
  std::unique_ptr<ConnectivityModule> connectivity_;
  std::unique_ptr<MessageModule> messages_;
  StorageModule storage_;
  std::vector<IModule*> modules_;
};

}  // namespace VeskIM
