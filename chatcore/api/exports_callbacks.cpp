// The C callbacks registered through the exports, and the adapters that
// carry the client's events to them.
#include <string>

#include "base/callback_slot.h"
#include "chatcore/api/exports_support.h"

using namespace VeskIM;
using namespace VeskIM::exports_internal;

namespace {

// Each slot keeps one process-wide function pointer. The exported setters fill it, the adapters
// below look it up when an event arrives, and ClearCallbacks empties it. Since the adapters go
// through the slot each time, a callback set after they were attached is still reached.
deskhost::CallbackSlot<ConnectCallbackFn> g_connect;
deskhost::CallbackSlot<MessageCallbackFn> g_message;
deskhost::CallbackSlot<UserStatusCallbackFn> g_user_status;

class QXConnectionStatusListener final : public ConnectionStatusListener {
 public:
  // The text that comes with the status is dropped, as ConnectCallbackFn takes just the number.
  void onStatus(int32_t status, const std::string&) override { g_connect.Call(status); }
};

class QXMessageListener final : public MessageListener {
 public:
  // The registry is borrowed, so it has to outlive this listener.
  explicit QXMessageListener(SendRegistry* registry) : registry_(registry) {}
  void onSendProgress(const Message& m, int32_t progress) override {
    // Peek rather than Take: the entry must stay for the success or failure event that is still to
    // come.
    auto r = registry_->Peek(m.requestSeq);
    if (r && r->progress) r->progress(m.serialize().c_str(), progress);
  }
  void onSendSucceeded(const Message& m, int32_t code) override {
    // A final event uses Take, which ends the send's entry. The JSON lives in a temporary that is
    // gone once the callback returns, so the host must copy what it keeps.
    auto r = registry_->Take(m.requestSeq);
    if (r && r->success) r->success(m.serialize().c_str(), code);
  }
  void onSendFailed(const Message& m, int32_t code) override {
    auto r = registry_->Take(m.requestSeq);
    if (r && r->failure) r->failure(m.serialize().c_str(), code);
  }
  // The pointer is read into fn once, so the test and the call use the same function even if the
  // slot changes in between.
  void onReceived(const Message& m, int32_t) override {
    // No callback, no JSON: a message nobody reads is not serialised.
    if (MessageCallbackFn fn = g_message.Get()) fn(m.serialize().c_str());
  }

 private:
  SendRegistry* registry_;
};

class QXUserStatusListener final : public UserStatusListener {
 public:
  void onUserStatus(const std::string& user, const std::string& status) override {
    g_user_status.Call(user.c_str(), status.c_str());
  }
};

QXConnectionStatusListener g_status_adapter;
QXUserStatusListener g_user_status_adapter;

}  // namespace

namespace VeskIM::exports_internal {

// Called by initWithAppkey under its once flag, since a second call would add the listeners again.
// The message adapter is made for this client because it is bound to that client's registry. The
// other two have no state of their own and are shared.
void AttachCallbackAdapters(VeskIMLib& lib) {
  // Lives as long as the client object that holds it (the process).
  auto* message_adapter = new QXMessageListener(&lib.registry());
  lib.connectivity().addStatusListener(&g_status_adapter);
  lib.messages().addMessageListener(message_adapter);
  lib.messages().addUserStatusListener(&g_user_status_adapter);
}

void ClearCallbacks() {
  g_connect.Clear();
  g_message.Clear();
  g_user_status.Clear();
}

}  // namespace VeskIM::exports_internal

extern "C" {

// Null does not remove a callback, it only asks for the current one. After setConnectCallback(f)
// returns f, setConnectCallback(nullptr) returns f again and leaves it in place. The other two
// setters work the same way.
ConnectCallbackFn setConnectCallback(ConnectCallbackFn fn) {
  if (fn != nullptr) g_connect.Set(fn);
  return g_connect.Get();
}

MessageCallbackFn setMessageCallback(MessageCallbackFn fn) {
  if (fn != nullptr) g_message.Set(fn);
  return g_message.Get();
}

UserStatusCallbackFn setUserStatusCallback(UserStatusCallbackFn fn) {
  if (fn != nullptr) g_user_status.Set(fn);
  return g_user_status.Get();
}

}  // extern "C"
