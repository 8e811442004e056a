// The per-user local message store: one SQLite database per logged-in user
// holding messages, conversations, sync marks, settings, public-service
// accounts, a key-value map and bookkeeping tables.
//
// Thread use: any thread. Every statement holds the store's recursive
// statement lock; transactions are serialised by the busy flag (a second
// BeginTransaction on another thread waits until the first commits). An
// operation that needs several statements holds the statement lock for all
// of them, so it is never interleaved with another thread's statement.
// Failure values: false, 0, -1 or an empty result, as each function says.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chatcore/model/account_info.h"
#include "chatcore/model/conversation.h"
#include "chatcore/model/message.h"
#include "chatcore/store/sqlite_db.h"
#include "chatcore/store/transaction_gate.h"

namespace VeskIM {

// Journal settings of the connection (chosen by measurement: WAL with
// synchronous NORMAL commits a realtime message far faster (no sync per commit) and a
// killed process still reopens consistent).
enum class StoreJournal { kDefault, kWal };

class MessageStore {
 public:
  // The process-wide store, created on first use.
  static MessageStore& Instance();

  MessageStore();
  ~MessageStore();
  MessageStore(const MessageStore&) = delete;
  MessageStore& operator=(const MessageStore&) = delete;

  // ---- Opening and closing --------------------------------------------
  // Opens the store of `user_id` under `folder` + app key + separator + user
  // id + separator + "storage" (the system's separator, os::kPathSeparator). The same user with the
  // file present only fails the interrupted sends. Logs "P-code-C;;;open_db;;;%d" on failure.
  bool Open(const std::string& folder, const std::string& app_key, const std::string& user_id);
  void Close();
  bool IsOpen();
  std::string CurrentUserId();
  std::string Path();
  // Journal used by the next Open (tests and benchmarks compare both).
  void SetJournal(StoreJournal journal);
  // The engine pulls public-service accounts (types 7 and 8 need a user
  // record before a conversation is made for them).
  void SetAccountPull(bool enabled);

  // ---- Transactions ---------------------------------------------------
  bool BeginTransaction();
  // False when the commit did not finish, or when the transaction was
  // already rolled back under the caller (a trigger's RAISE(ROLLBACK), a
  // full disk): nothing of it is kept then.
  bool CommitTransaction();
  // Whether the connection is inside an open transaction; false after a
  // failed statement rolled the caller's transaction back.
  bool InTransaction();

  // ---- Messages -------------------------------------------------------
  enum Direction { kSent = 0, kReceived = 1 };
  struct SaveArgs {
    std::string target_id;
    int32_t type = 0;
    std::string object_name;
    std::string sender_id;
    std::string content;
    Direction direction = kReceived;
    int32_t read_flag = 0;    // 0: counted unread, 1: not counted
    int32_t read_status = 0;  // ReceivedStatus
    int32_t send_status = 0;  // SentStatus
    int64_t receive_time = 0;
    int64_t send_time = 0;
    int64_t clock_offset = 0;  // local ms minus server ms
    std::string uid;
    int32_t mention = 0;
    std::string searchable;
    std::string source;
    bool check_duplicate = false;
    bool keep_latest = false;
  };
  // What a save did. A failed save wrote nothing and must be tried again
  // (a sync mark may not pass it); a duplicate is already stored.
  enum class SaveResult { kSaved, kDuplicate, kFailed, kClosed };
  // Returns the new row id; -1 for a duplicate or a failure, 0 when closed;
  // `result` (when given) tells the two -1 apart.
  // A sent message saved while sending (status 10) joins the sending set in
  // the same step, so a crash can never leave it in sending for good.
  int64_t SaveMessage(const SaveArgs& args, SaveResult* result = nullptr);

  // Message by id (the target and type are filled too); false when absent.
  bool GetMessage(int64_t id, Message* out);
  std::vector<Message> GetMessages(const std::vector<int64_t>& ids);
  bool GetMessageByUid(const std::string& uid, Message* out);
  std::string GetMessageUid(int64_t id);
  bool MessageExistsByUid(const std::string& uid);
  bool MessageExists(const std::string& target_id, int32_t type, int64_t send_time,
                     const std::string& sender_id);
  // 0 when the id is 0 or less or not found.
  int64_t GetSendTime(int64_t id);
  enum class NewestKind { kAny, kReceived, kSentOk };
  int64_t GetNewestSendTime(const std::string& target_id, int32_t type, NewestKind kind);
  // Older page (send_time < boundary, newest first) or newer page
  // (send_time > boundary, oldest first); `object_names` filters when given.
  std::vector<Message> GetHistory(const std::string& target_id, int32_t type, int64_t boundary,
                                  int32_t count, const std::vector<std::string>& object_names,
                                  bool older);
  std::vector<Message> GetUnreadMentions(const std::string& target_id, int32_t type);
  // A message of this user brought back by a pull, whose local copy never
  // learnt its UID (the acknowledgement was lost, the send reported failed):
  // the oldest such copy (same conversation, object name and content, no
  // UID, sending or failed) takes the UID and keeps its status. Returns its
  // id, or 0 when there is none or the UID is already stored.
  int64_t AdoptOwnCopy(const std::string& target_id, int32_t type, const std::string& object_name,
                       const std::string& content, const std::string& uid);
  // Status 30 with UID and time (time above 0), leaves the sending set and
  // becomes the conversation's latest.
  bool MarkSent(int64_t id, const std::string& uid, int64_t send_time);
  // Status 20 with the UID; leaves the sending set.
  bool MarkFailed(int64_t id, const std::string& uid);
  // Sets read_status and the read flag, adjusting the conversation counts.
  bool SetReadStatus(int64_t id, int32_t status);
  // An empty object name replaces only the content.
  bool SetContent(int64_t id, const std::string& content, const std::string& object_name,
                  const std::string& searchable);
  bool SetConversationExtra(const std::string& target_id, int32_t type, int64_t number,
                            const std::string& text);
  // Deletes the ids (0 or less skipped) and adjusts the conversations.
  bool DeleteMessages(const std::vector<int64_t>& ids);
  bool DeleteConversationMessages(const std::string& target_id, int32_t type);
  bool DeleteByTypes(const std::vector<int32_t>& types);
  int32_t SearchCount(const std::string& target_id, int32_t type, const std::string& word);
  std::vector<Message> SearchMessages(const std::string& target_id, int32_t type,
                                      const std::string& word, int64_t before, int32_t count);
  // One conversation per match group, with matchCount and a matching message.
  std::vector<Conversation> SearchConversations(const std::string& word,
                                                const std::vector<int32_t>& types,
                                                const std::vector<std::string>& object_names);

  // ---- Sending set ----------------------------------------------------
  bool AddSending(int64_t id);
  bool RemoveSending(int64_t id);
  bool ClearSending();

  // ---- Conversations --------------------------------------------------
  bool GetConversation(const std::string& target_id, int32_t type, Conversation* out);
  // Top first, then by the latest message's time (last_time without one).
  std::vector<Conversation> GetConversationList(const std::vector<int32_t>& types);
  bool ConversationExists(const std::string& target_id, int32_t type);
  bool GetLastTimeAndLatest(const std::string& target_id, int32_t type, int64_t* last_time,
                            int64_t* latest_id);
  bool SetLastTimeAndLatest(const std::string& target_id, int32_t type, int64_t last_time,
                            int64_t latest_id);
  bool SetTop(const std::string& target_id, int32_t type, bool top);
  bool SetHidden(const std::string& target_id, int32_t type, bool hidden);
  std::string GetDraft(const std::string& target_id, int32_t type);
  bool SetDraft(const std::string& target_id, int32_t type, const std::string& draft);
  bool SetBlockStatus(const std::string& target_id, int32_t type, int32_t status);
  bool RemoveConversation(const std::string& target_id, int32_t type);
  // Recomputes latest_msgid from the newest message.
  bool UpdateLatestId(const std::string& target_id, int32_t type);
  bool RefreshPublicServiceTitles();

  // ---- Unread and read marks -----------------------------------------
  int32_t GetUnreadCount(const std::string& target_id, int32_t type);
  // -1 when no type is in 0 to 99.
  int32_t GetUnreadCountByTypes(const std::vector<int32_t>& types);
  int32_t GetUnreadCountOf(const std::vector<std::pair<std::string, int32_t>>& conversations);
  bool GetUnreadAfter(const std::string& target_id, int32_t type, int64_t time, int32_t* unread,
                      int32_t* mentions);
  bool SetCounts(const std::string& target_id, int32_t type, int32_t unread, int32_t mentions,
                 int64_t read_time);
  // amount < 1 adds one unread; otherwise subtracts amount (and mentions).
  bool AdjustCounts(const std::string& target_id, int32_t type, int32_t amount, int32_t mentions);
  bool ClearUnread(const std::string& target_id, int32_t type);
  // Marks received messages after the stored read time up to `time` read and
  // recounts the conversation.
  bool MarkReadUntil(const std::string& target_id, int32_t type, int64_t time);
  // Sent messages up to `time` become read by the receiver (50).
  bool MarkSentReadUntil(const std::string& target_id, int32_t type, int64_t time);
  bool NewerReplyOrReadExists(const std::string& target_id, int32_t type, int64_t time);
  int64_t GetReceiptTime(const std::string& target_id, int32_t type);
  bool SetReceiptTime(const std::string& target_id, int32_t type, int64_t time);

  // ---- Sync marks (per current user; writes only raise a mark) --------
  struct SyncMarks {
    int64_t sync_time = 0;
    int64_t send_time = 0;
  };
  SyncMarks GetSyncMarks();
  bool SetSyncTime(int64_t time);
  bool SetSendSyncTime(int64_t time);

  // ---- Users and public-service accounts -----------------------------
  bool UserExists(const std::string& user_id, int32_t type);
  bool SaveUser(const std::string& user_id, int32_t type, const std::string& name,
                const std::string& portrait, const std::string& settings, int64_t update_time);
  std::vector<AccountInfo> GetAccounts();
  bool DeleteAccounts();
  struct AccountsMark {
    int64_t time = 0;
    std::string digest;  // lowercase hex MD5 of the sorted ids; empty without rows
  };
  AccountsMark GetAccountsMark();
  bool RemoveOrphanAccounts();

  // ---- Settings -------------------------------------------------------
  bool SetSetting(const std::string& target_id, int32_t type, const std::string& key,
                  const std::string& value, int64_t version, int32_t status, bool removed);
  bool SetSettingVersion(int64_t version);
  int64_t GetSettingVersion();

  // ---- Key-value map --------------------------------------------------
  bool SetValue(const std::string& key, const std::string& value);
  bool GetValue(const std::string& key, std::string* value);
  std::vector<std::string> SearchValues(const std::string& word);

  // ---- Command types --------------------------------------------------
  bool SetCommand(const std::string& target_id, int32_t type, const std::string& object_name,
                  const std::string& uid, int64_t send_time);
  bool GetCommand(const std::string& target_id, int32_t type, const std::string& object_name,
                  std::string* uid, int64_t* send_time);

 private:
  // What the save rules change in a SaveArgs record.
  struct SaveFields {
    int64_t send_time;
    int64_t receive_time;
    int32_t read_flag;
    int32_t read_status;
    const std::string* sender;
  };
  int64_t InsertMessage(const SaveArgs& a, const SaveFields& f);
  // False when the conversation could not be written.
  bool UpdateConversationForMessage(const SaveArgs& a, const SaveFields& f, int64_t row_id);
  void MarkUnreadReadAfterReadTime(const std::string& target_id, int32_t type);
  bool WriteSyncMark(bool send_kind, int64_t time);

  SqliteDb db_;
  TransactionGate gate_;
  std::mutex state_mu_;  // guards the fields below
  std::string user_id_;
  std::string app_key_;
  std::string path_;
  bool account_pull_ = false;
  StoreJournal journal_ = StoreJournal::kWal;
};

}  // namespace VeskIM
