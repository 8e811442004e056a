// Sending and receiving: the message module's listener lists, the registry
// that pairs each sent message with its outcome callbacks, the conversion of
// synced records into Messages, user status, protocol log lines and the
// chatrooms joined in this session.
//
// Threads: send/insert/join/quit on callers' threads; received messages,
// outcomes, user statuses and log lines on the engine's worker thread (or
// the sender's thread for outcomes known at once). Each becomes a
// NotifyMsgEvent run at once on the raising thread.
// Locks: mutex_ (recursive) guards the message and user-status listener
// lists and is held while those listeners run; log_mu_ (recursive) guards
// the log listeners and is held while they run, so a log line never waits
// for a user callback; the send registry and the chatroom set each have a
// lock of their own, taken alone and never while calling out.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chatcore/api/module.h"
#include "chatcore/engine/engine_context.h"
#include "chatcore/engine/synced_message.h"
#include "chatcore/model/message.h"

namespace VeskIM {

// Outcome callbacks of one send: (message JSON, code or progress).
using SendOutcomeFn = void (*)(const char* json, int32_t value);

class MessageListener {
 public:
  virtual ~MessageListener() = default;
  virtual void onSendProgress(const Message& message, int32_t progress) = 0;
  virtual void onSendSucceeded(const Message& message, int32_t code) = 0;
  virtual void onSendFailed(const Message& message, int32_t code) = 0;
  virtual void onReceived(const Message& message, int32_t left) = 0;
};

class UserStatusListener {
 public:
  virtual ~UserStatusListener() = default;
  virtual void onUserStatus(const std::string& userId, const std::string& status) = 0;
};

class LogListener {
 public:
  virtual ~LogListener() = default;
  virtual void onLogLine(const std::string& line, int32_t level) = 0;
};

// The process-wide pending sends, matched by requestSeq.
class SendRegistry {
 public:
  struct Record {
    Message message;
    int32_t requestSeq = 0;
    SendOutcomeFn progress = nullptr;
    SendOutcomeFn success = nullptr;
    SendOutcomeFn failure = nullptr;
  };
  void Add(Record record);
  // The first record with this requestSeq, removed; nullopt when none.
  std::optional<Record> Take(int32_t requestSeq);
  // The record's callbacks without removing it.
  std::optional<Record> Peek(int32_t requestSeq);
  size_t size();

 private:
  std::mutex mu_;
  std::vector<Record> records_;
};

class MessageModule final : public IModule, public VeskCloud::IMessageListener {
 public:
  // `context` (may be null: no engine client) and `registry` outlive the
  // module.
  MessageModule(const VeskCloud::EngineContext* context, SendRegistry* registry);

  // IModule.
  void onConnected() override;
  // Forgets the joined chatrooms: the next user does not re-join them.
  void onSignedOut() override;

  // Sends; returns the message as the caller's buffer gets it (status 10).
  // Failures known at once reach `failure` before this returns.
  Message send(int32_t type, const std::string& targetId, const std::string& objectName,
               const std::string& contentJson, const std::string& pushContent,
               const std::string& pushData, SendOutcomeFn progress, SendOutcomeFn success,
               SendOutcomeFn failure);
  // Stores a message without sending it.
  Message insert(int32_t type, const std::string& targetId, const std::string& senderId,
                 const std::string& objectName, const std::string& contentJson);

  // Chatrooms. `done` gets the engine's code (0 on success).
  using ResultFn = std::function<void(int)>;
  void joinChatroom(const std::string& room, int32_t count, bool existing, ResultFn done);
  void quitChatroom(const std::string& room, ResultFn done);
  std::set<std::string> joinedChatrooms();
  static int32_t ClampChatroomCount(int32_t count);

  void addMessageListener(MessageListener* l);
  void removeMessageListener(MessageListener* l);
  void addUserStatusListener(UserStatusListener* l);
  void removeUserStatusListener(UserStatusListener* l);
  void addLogListener(LogListener* l);
  void removeLogListener(LogListener* l);

  // Engine side.
  void OnMessage(const VeskCloud::SyncedMessage& message, int left, bool offline, bool has_more,
                 int left_counted) override;
  void onUserStatus(const std::string& userId, const std::string& status);
  void onLogLine(const std::string& line, int32_t level);
  // The outcome of a send (the body of the send callback).
  void onSendResult(const Message& message, int code, const std::string& uid, int64_t time);

  // Runs one event (the body of NotifyMsgEvent::run).
  void handleEvent(int32_t kind, const Message& message, int32_t value, const std::string& userId,
                   const std::string& status, const std::string& line);

  // The local save shared by send and insert: the row id, 0 when the
  // content is not stored, -1 when refused.
  int64_t saveLocal(int32_t type, const std::string& targetId, const std::string& objectName,
                    const std::string& senderId, const std::string& encoded,
                    const std::string& searchable);

  static Message FromSynced(const VeskCloud::SyncedMessage& m);

 private:
  template <class L>
  struct Entry {
    L* listener;
    bool removed;
  };
  template <class L>
  static void Prune(std::vector<Entry<L>>& list);

  std::string currentUserId() const;

  const VeskCloud::EngineContext* ctx_;
  SendRegistry* registry_;
  std::mutex seq_mu_;
  int32_t next_seq_ = 0;

  std::recursive_mutex mutex_;  // listener lists; held while listeners run
  std::vector<Entry<MessageListener>> message_listeners_;
  std::vector<Entry<UserStatusListener>> status_listeners_;
  std::recursive_mutex log_mu_;  // the log listeners; held while they run
  std::vector<Entry<LogListener>> log_listeners_;

  std::mutex rooms_mu_;
  std::set<std::string> rooms_;
};

}  // namespace VeskIM
