// The command and sync layer assembled around one engine client: the message
// sync as the client's message handler and session starter, the user's store
// opened on connect, the type registries, and the operations that make and
// run each command.
//
// Ownership: the engine client and the store are the caller's and outlive
// this object; the sync, registries and sender are owned here.
// Threads: Start and Stop on the owner's thread; operations on any caller's
// thread; listeners as each command says (usually the worker thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chatcore/engine/engine_context.h"
#include "chatcore/engine/listeners.h"
#include "chatcore/engine/message_commands.h"
#include "chatcore/engine/message_sync.h"
#include "chatcore/engine/query_commands.h"
#include "chatcore/engine/request_sender.h"
#include "chatcore/engine/type_registry.h"
#include "chatcore/protocol/engine_hooks.h"

namespace VeskIM {
class MessageStore;
}

namespace VeskCloud {

class CChatEngine final : private IUserStore {
 public:
  // `sender` null: the process's connection channel.
  CChatEngine(CEngineClient* client, VeskIM::MessageStore* store, IRequestSender* sender = nullptr);
  ~CChatEngine() override;
  CChatEngine(const CChatEngine&) = delete;
  CChatEngine& operator=(const CChatEngine&) = delete;

  // Installs the hooks on the client (keeping its status and observer
  // listeners) and starts the periodic work.
  void Start(IMessageListener* listener, IConnectionStatusListener* status = nullptr);
  void Stop();

  TypeRegistry& types() { return types_; }
  CMessageSync& sync() { return sync_; }
  const EngineContext& context() const { return ctx_; }

  void SendMessage(SendMessageArgs args, SendMessageCallback callback);
  void RecallMessage(RecallArgs args, GeneralPublicAckListener listener);
  void JoinChatroom(const std::string& room, int32_t count, bool existing, bool resume,
                    ResultListener listener);
  void QuitChatroom(const std::string& room, ResultListener listener);
  void QueryChatroomInfo(const std::string& room, int32_t count, int32_t order,
                         GetChatroomInfoListener listener);
  void History(const std::string& target, int32_t type, int64_t time, int32_t count,
               GetRemoteHistoryMessageListener listener);

  // Runs any command made by the caller (the less common requests); see
  // LaunchCommand for who owns it from here.
  void Run(std::unique_ptr<CCommand> command);

 private:
  bool Open(const std::string& user_id, const std::string& folder) override;
  void Close() override;

  CEngineClient* client_;
  VeskIM::MessageStore* store_;
  ChannelSender channel_sender_;
  TypeRegistry types_;
  EngineContext ctx_;
  CMessageSync sync_;
};

}  // namespace VeskCloud
