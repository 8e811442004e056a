/*
 * Joins the store, the type registries, the message sync and a request sender through one context,
 * and turns each public operation into a command launched against it. Start plugs the engine and
 * its sync into the client's hooks, so the client drives the store and the message handling; Stop
 * ends the periodic work but leaves those hooks in place. Commands and sync both hold a pointer to
 * ctx_, so it must outlive them.
 */
#include "chatcore/engine/chat_engine.h"

#include "chatcore/store/message_store.h"

namespace VeskCloud {

// sync_ is given the address of ctx_ before the body fills its pointers. ctx_ is declared ahead of
// sync_, so it is already constructed at that point; keep that member order.
CChatEngine::CChatEngine(CEngineClient* client, VeskIM::MessageStore* store, IRequestSender* sender)
    : client_(client), store_(store), sync_(&ctx_) {
  ctx_.sender = sender != nullptr ? sender : &channel_sender_;
  ctx_.store = store;
  ctx_.client = client;
  ctx_.types = &types_;
  ctx_.sync = &sync_;
}

CChatEngine::~CChatEngine() { Stop(); }

void CChatEngine::Start(IMessageListener* listener, IConnectionStatusListener* status) {
  sync_.SetListener(listener);
  // The hooks are read, changed and written back, so entries not set here survive, and a null
  // status leaves the client's present one.
  EngineHooks hooks = client_->hooks();
  hooks.store = this;
  hooks.session = &sync_;
  hooks.messages = &sync_;
  if (status != nullptr) hooks.status = status;
  client_->SetHooks(hooks);
  sync_.SetPublicServiceCheck(client_->account_pull());
  sync_.StartPeriodic();
}

void CChatEngine::Stop() { sync_.StopPeriodic(); }

bool CChatEngine::Open(const std::string& user_id, const std::string& /*folder*/) {
  // The store lays out app key / user id under the local path itself.
  return store_->Open(client_->local_path(), client_->app_key(), user_id);
}

void CChatEngine::Close() { store_->Close(); }

void CChatEngine::Run(std::unique_ptr<CCommand> command) {
  LaunchCommand(&ctx_, std::move(command));
}

void CChatEngine::SendMessage(SendMessageArgs args, SendMessageCallback callback) {
  Run(std::make_unique<CMessageCommand>(std::move(args), std::move(callback)));
}

void CChatEngine::RecallMessage(RecallArgs args, GeneralPublicAckListener listener) {
  Run(std::make_unique<CRecallMessageCommand>(std::move(args), std::move(listener)));
}

void CChatEngine::JoinChatroom(const std::string& room, int32_t count, bool existing, bool resume,
                               ResultListener listener) {
  Run(std::make_unique<CJoinChatroomCommand>(room, count, existing, resume, std::move(listener)));
}

void CChatEngine::QuitChatroom(const std::string& room, ResultListener listener) {
  Run(std::make_unique<CQuitChatroomCommand>(room, std::move(listener)));
}

void CChatEngine::QueryChatroomInfo(const std::string& room, int32_t count, int32_t order,
                                    GetChatroomInfoListener listener) {
  Run(std::make_unique<CQueryChatroomInfoCommand>(room, count, order, std::move(listener)));
}

void CChatEngine::History(const std::string& target, int32_t type, int64_t time, int32_t count,
                          GetRemoteHistoryMessageListener listener) {
  Run(std::make_unique<CHistoryCommand>(target, type, time, count, std::move(listener)));
}

}  // namespace VeskCloud
