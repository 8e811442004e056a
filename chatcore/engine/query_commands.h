// The request/answer commands: chatrooms, notification blocks, files,
// blacklist, quiet hours, remote history, call keys, user status, message
// blockers and remote conversations. Each sends one QUERY and reports once.
//
// Threads and lifetime: see CCommand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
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

// ---- Simple requests ---------------------------------------------------------

// The requests that are one QUERY whose fields come from the caller and whose
// answer is a status, one text or a list of ids: a row each of
// kSimpleRequests, served by the three commands below.
enum class SimpleRequest {
  kUploadToken,
  kDownloadUrl,
  kVoipKey,
  kUserStatus,
  kAddBlacklist,
  kRemoveBlacklist,
  kSetUserStatus,
  kSubscribeUserStatus,
  kAddMessageBlocker,
  kRemoveMessageBlocker,
  kRemoveRemoteConversation,
  kBlacklist,
  kMessageBlockers,
};

// What a caller gives a simple request; its row says which parts are read.
// Every member has an initializer, so a caller names only what it gives.
struct SimpleArgs {
  std::string text = {};    // user id, target, name or first text
  std::string second = {};  // second text
  int64_t number = 0;       // file type, type number, status, period, conversation type
  std::vector<std::string> ids = {};
};

// Where a request field takes its value from (kIds: one entry per id).
enum class FieldSource : uint8_t { kNone, kZero, kNumber, kText, kSecond, kIds };
// What the answer gives the listener.
enum class AnswerKind : uint8_t { kStatus, kText, kIdList };

struct SimpleRow {
  struct Field {
    const char* name;
    FieldSource source;
  };
  SimpleRequest request;
  const char* tag;
  const char* topic;
  bool target_is_text;  // the packet's target is args.text, else empty
  const char* request_type;
  Field fields[3];  // unused slots: {nullptr, kNone}
  AnswerKind answer;
  const char* answer_type;   // null for a status
  const char* answer_field;  // null for a status
};

inline constexpr SimpleRow kSimpleRequests[] = {
    {SimpleRequest::kUploadToken,
     "file_token",
     "qnTkn",
     false,
     "DownUserExtendO",
     {{"nothing", FieldSource::kNumber}},
     AnswerKind::kText,
     "QNupTokenO",
     "token"},
    {SimpleRequest::kDownloadUrl,
     "file_url",
     "qnUrl",
     false,
     "UpStreamMessage",
     {{"sessionId", FieldSource::kNumber},
      {"classname", FieldSource::kText},
      {"content", FieldSource::kSecond}},
     AnswerKind::kText,
     "AddUnpushPeriodI",
     "startTime"},
    {SimpleRequest::kVoipKey,
     "get_voipK",
     "qryVoipK",
     false,
     "UpStreamMessage",
     {{"sessionId", FieldSource::kNumber},
      {"classname", FieldSource::kText},
      {"content", FieldSource::kSecond}},
     AnswerKind::kText,
     "AddUnpushPeriodI",
     "startTime"},
    {SimpleRequest::kUserStatus,
     "status",
     "getUserStatus",
     true,
     "ChannelInfosI",
     {{"page", FieldSource::kZero}},
     AnswerKind::kText,
     "AddUnpushPeriodI",
     "startTime"},
    {SimpleRequest::kAddBlacklist,
     "add_blacklist",
     "addBlack",
     false,
     "AddUnpushPeriodI",
     {{"startTime", FieldSource::kText}},
     AnswerKind::kStatus,
     nullptr,
     nullptr},
    {SimpleRequest::kRemoveBlacklist,
     "rm_blacklist",
     "rmBlack",
     false,
     "AddUnpushPeriodI",
     {{"startTime", FieldSource::kText}},
     AnswerKind::kStatus,
     nullptr,
     nullptr},
    {SimpleRequest::kSetUserStatus,
     "set_status",
     "setUserStatus",
     false,
     "ChannelInfosI",
     {{"page", FieldSource::kNumber}},
     AnswerKind::kStatus,
     nullptr,
     nullptr},
    {SimpleRequest::kSubscribeUserStatus,
     "subscribe_status",
     "subUserStatus",
     false,
     "ChannelInvitationI",
     {{"users", FieldSource::kIds}},
     AnswerKind::kStatus,
     nullptr,
     nullptr},
    {SimpleRequest::kAddMessageBlocker,
     "add_message_blocker",
     "addBlock",
     false,
     "AddUnpushPeriodI",
     {{"startTime", FieldSource::kText}, {"period", FieldSource::kNumber}},
     AnswerKind::kStatus,
     nullptr,
     nullptr},
    {SimpleRequest::kRemoveMessageBlocker,
     "remove_blocker",
     "rmBlock",
     false,
     "AddUnpushPeriodI",
     {{"startTime", FieldSource::kText}},
     AnswerKind::kStatus,
     nullptr,
     nullptr},
    {SimpleRequest::kRemoveRemoteConversation,
     "remove_remote_conversation",
     "delRelation",
     true,
     "ChannelInfosI",
     {{"page", FieldSource::kNumber}},
     AnswerKind::kStatus,
     nullptr,
     nullptr},
    // Blacklists list plain ids; blocker lists carry each id in startTime.
    {SimpleRequest::kBlacklist,
     "blacklist_info",
     "getBlack",
     false,
     "ChannelInfosI",
     {{"page", FieldSource::kZero}},
     AnswerKind::kIdList,
     "ChannelInvitationI",
     "users"},
    {SimpleRequest::kMessageBlockers,
     "get_message_blockers",
     "getBlock",
     false,
     "ChannelInfosI",
     {{"page", FieldSource::kZero}},
     AnswerKind::kIdList,
     "GetBlockerO",
     "users"},
};

constexpr bool SimpleRowsInOrder() {
  for (size_t i = 0; i < std::size(kSimpleRequests); ++i)
    if (static_cast<size_t>(kSimpleRequests[i].request) != i) return false;
  return true;
}
static_assert(SimpleRowsInOrder(), "kSimpleRequests is indexed by SimpleRequest");

inline constexpr const SimpleRow& RowOf(SimpleRequest request) {
  return kSimpleRequests[static_cast<size_t>(request)];
}

// A simple request whose answer is one text (token, URL, key, status text).
class CTextAnswerCommand final : public CQueryCommand {
 public:
  // `request` must be a row whose answer is AnswerKind::kText.
  CTextAnswerCommand(SimpleRequest request, const SimpleArgs& args, GetTokenListener listener);

 protected:
  void OnSuccess() override;
  void OnFinish() override;
  void OnPrepareFailed(int code) override;

 private:
  const SimpleRow& row_;
  GetTokenListener listener_;
  std::string text_;
};

// A simple request whose listener hears only the code.
class CSimpleStatusCommand final : public CStatusOnlyCommand {
 public:
  // `request` must be a row whose answer is AnswerKind::kStatus.
  CSimpleStatusCommand(SimpleRequest request, const SimpleArgs& args, ResultListener listener);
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

// A simple request whose answer is a list of ids, joined with "\n".
class CIdListCommand final : public CQueryCommand {
 public:
  // `request` must be a row whose answer is AnswerKind::kIdList.
  CIdListCommand(SimpleRequest request, const SimpleArgs& args, GetBlacklistListener listener);

 protected:
  void OnSuccess() override;
  void OnFinish() override;
  void OnPrepareFailed(int code) override;

 private:
  const SimpleRow& row_;
  GetBlacklistListener listener_;
  std::string ids_;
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
