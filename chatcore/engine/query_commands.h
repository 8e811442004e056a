// The request/answer commands: chatrooms, notification blocks, files,
// blacklist, quiet hours, remote history, call keys, user status, message
// blockers and remote conversations. Each sends one QUERY and reports once.
//
// Threads and lifetime: see CCommand.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chatcore/engine/command.h"
#include "chatcore/engine/listeners.h"
#include "chatcore/engine/payload_fields.h"

namespace VeskCloud {

// (code) only.
using ResultListener = std::function<void(int)>;

// A QUERY of one request type whose fields are known when it is made.
class CQueryCommand : public CCommand {
 protected:
  CQueryCommand(const char* tag, std::string topic, std::string target, const char* type,
                std::vector<PayloadField> fields);
  int Prepare(Request* out) override;

 private:
  std::string topic_, target_;
  const char* type_;
  std::vector<PayloadField> fields_;
};

// Commands whose listener hears only the code.
class CStatusOnlyCommand : public CQueryCommand {
 protected:
  CStatusOnlyCommand(const char* tag, std::string topic, std::string target, const char* type,
                     std::vector<PayloadField> fields, ResultListener listener);
  void OnFinish() override;
  void OnPrepareFailed(int code) override;

 private:
  ResultListener listener_;
};

class CJoinChatroomCommand final : public CStatusOnlyCommand {
 public:
  CJoinChatroomCommand(std::string room, int32_t count, bool existing, bool resume,
                       ResultListener listener);

 protected:
  int Prepare(Request* out) override;
  void OnFinish() override;

 private:
  std::string room_;
  int32_t count_;
  bool resume_;
};

class CQuitChatroomCommand final : public CStatusOnlyCommand {
 public:
  CQuitChatroomCommand(std::string room, ResultListener listener);

 protected:
  int Prepare(Request* out) override;

 private:
  std::string room_;
};

class CQueryChatroomInfoCommand final : public CQueryCommand {
 public:
  CQueryChatroomInfoCommand(std::string room, int32_t count, int32_t order,
                            GetChatroomInfoListener listener);

 protected:
  void OnSuccess() override;
  void OnFinish() override;
  void OnPrepareFailed(int code) override;

 private:
  GetChatroomInfoListener listener_;
  int32_t total_ = 0;
  std::vector<ChatroomMember> members_;
};

// Notification block of a conversation: set (block or unblock) or query.
class CBlockPushCommand final : public CQueryCommand {
 public:
  CBlockPushCommand(std::string target, int32_t type, bool block, bool set,
                    GetStatusAckListener listener);
  // The topic and operation number for a type and the two flags; an empty
  // topic for types outside the table. `operation` may be null.
  static std::string Topic(int32_t type, bool block, bool set, int* operation);

 protected:
  void OnFinish() override;
  void OnPrepareFailed(int code) override;

 private:
  std::string target_;
  int32_t type_;
  GetStatusAckListener listener_;
  int operation_ = -1;
};

// A QUERY whose answer carries one text (token, URL, key, status text).
class CTextAnswerCommand : public CQueryCommand {
 protected:
  CTextAnswerCommand(const char* tag, std::string topic, std::string target, const char* type,
                     std::vector<PayloadField> fields, const char* answer_type,
                     const char* answer_field, GetTokenListener listener);
  void OnSuccess() override;
  void OnFinish() override;
  void OnPrepareFailed(int code) override;

 private:
  const char* answer_type_;
  const char* answer_field_;
  GetTokenListener listener_;
  std::string text_;
};

class CGetUploadTokenCommand final : public CTextAnswerCommand {
 public:
  CGetUploadTokenCommand(int32_t file_type, GetTokenListener listener);
};
class CGetDownloadUrlCommand final : public CTextAnswerCommand {
 public:
  CGetDownloadUrlCommand(int32_t type, std::string first, std::string second,
                         GetTokenListener listener);
};
class CGetVoIPKeyCommand final : public CTextAnswerCommand {
 public:
  CGetVoIPKeyCommand(int32_t type, std::string name, std::string data, GetTokenListener listener);
};
class CGetUserStatusCommand final : public CTextAnswerCommand {
 public:
  CGetUserStatusCommand(std::string user_id, GetTokenListener listener);
};

class CAddBlacklistCommand final : public CStatusOnlyCommand {
 public:
  CAddBlacklistCommand(std::string user_id, ResultListener listener);
};
class CRemoveBlacklistCommand final : public CStatusOnlyCommand {
 public:
  CRemoveBlacklistCommand(std::string user_id, ResultListener listener);
};
class CSetUserStatusCommand final : public CStatusOnlyCommand {
 public:
  CSetUserStatusCommand(int32_t status, ResultListener listener);
};
class CSubscribeUserStatusCommand final : public CStatusOnlyCommand {
 public:
  CSubscribeUserStatusCommand(const std::vector<std::string>& user_ids, ResultListener listener);
};
class CAddMessageBlockerCommand final : public CStatusOnlyCommand {
 public:
  CAddMessageBlockerCommand(std::string target, int32_t period, ResultListener listener);
};
class CRemoveMessageBlockerCommand final : public CStatusOnlyCommand {
 public:
  CRemoveMessageBlockerCommand(std::string target, ResultListener listener);
};
class CRemoveRemoteConversationCommand final : public CStatusOnlyCommand {
 public:
  CRemoveRemoteConversationCommand(std::string target, int32_t type);
};

// Yes/no status queries with their own mapping of the server's status.
class CBlacklistStatusCommand final : public CQueryCommand {
 public:
  CBlacklistStatusCommand(std::string user_id, GetStatusAckListener listener);

 protected:
  void OnFinish() override;
  void OnPrepareFailed(int code) override;

 private:
  GetStatusAckListener listener_;
};
class CGetMessageBlockerStatusCommand final : public CQueryCommand {
 public:
  CGetMessageBlockerStatusCommand(std::string target, GetStatusAckListener listener);

 protected:
  void OnFinish() override;
  void OnPrepareFailed(int code) override;

 private:
  GetStatusAckListener listener_;
};

// Lists of ids joined with "\n".
class CIdListCommand : public CQueryCommand {
 protected:
  CIdListCommand(const char* tag, std::string topic, const char* answer_type,
                 GetBlacklistListener listener);
  void OnSuccess() override;
  void OnFinish() override;
  void OnPrepareFailed(int code) override;

 private:
  const char* answer_type_;
  GetBlacklistListener listener_;
  std::string ids_;
};
class CBlacklistInfoCommand final : public CIdListCommand {
 public:
  explicit CBlacklistInfoCommand(GetBlacklistListener listener);
};
class CGetMessageBlockersCommand final : public CIdListCommand {
 public:
  explicit CGetMessageBlockersCommand(GetBlacklistListener listener);
};

class CQueryPushSettingCommand final : public CQueryCommand {
 public:
  explicit CQueryPushSettingCommand(PushSettingListener listener);

 protected:
  void OnSuccess() override;
  void OnFinish() override;
  void OnPrepareFailed(int code) override;

 private:
  PushSettingListener listener_;
  std::string start_;
  int32_t period_ = 0;
};

// Remote history of one conversation, stored as history messages.
class CHistoryCommand final : public CCommand {
 public:
  CHistoryCommand(std::string target, int32_t type, int64_t time, int32_t count,
                  GetRemoteHistoryMessageListener listener);
  // The topic for a conversation type; empty when it has none.
  static std::string Topic(int32_t type);

 protected:
  int Prepare(Request* out) override;
  void OnSuccess() override;
  void OnFinish() override;
  void OnPrepareFailed(int code) override;

 private:
  std::string target_;
  int32_t type_;
  int64_t time_;
  int32_t count_;
  GetRemoteHistoryMessageListener listener_;
  std::vector<SyncedMessage> messages_;
  int64_t sync_time_ = 0;
  bool has_more_ = false;
};

class CCleanHistoryCommand final : public CCommand {
 public:
  CCleanHistoryCommand(std::string target, int32_t type, int64_t time,
                       GetStatusAckListener listener);
  static std::string Topic(int32_t type);

 protected:
  int Prepare(Request* out) override;
  void OnFinish() override;
  void OnPrepareFailed(int code) override;

 private:
  std::string target_;
  int32_t type_;
  int64_t time_;
  GetStatusAckListener listener_;
};

class CChatroomHistoryCommand final : public CQueryCommand {
 public:
  CChatroomHistoryCommand(std::string room, int64_t time, int32_t count, int32_t order,
                          GetRemoteHistoryMessageListener listener);

 protected:
  int Prepare(Request* out) override;
  void OnSuccess() override;
  void OnFinish() override;
  void OnPrepareFailed(int code) override;

 private:
  int64_t time_;
  int32_t count_, order_;
  GetRemoteHistoryMessageListener listener_;
  std::vector<SyncedMessage> messages_;
  int64_t sync_time_ = 0;
  bool has_more_ = false;
};

}  // namespace VeskCloud
