// Schema of the per-user store: the CREATE statements, the version row and
// the migrations keyed on "PRAGMA user_version".
#pragma once

namespace VeskIM {

class SqliteDb;
class TransactionGate;

inline constexpr int kStoreSchemaVersion = 7;

// Glossary of the columns whose names do not say what they hold:
//   QXT_MESSAGE.message_direction  0 sent by this user, 1 received (the model's
//                                   MessageDirection is 1/2; see col::)
//   QXT_MESSAGE.read_status        the ReceivedStatus; send_status the SentStatus
//   QXT_MESSAGE.extra_column1      read flag for unread counting (0 counted)
//   QXT_MESSAGE.extra_column3      mention flag (1 mentions this user)
//   QXT_MESSAGE.extra_column5      the message UID
//   QXT_MESSAGE.extra_column6      the searchable text of the content
//   QXT_CONVERSATION.extra_column1 the hidden flag
//   QXT_CONVERSATION.block_status  0, or kBlockStatusBlocked
namespace col {
inline constexpr int kStoredOutgoing = 0;
inline constexpr int kStoredIncoming = 1;
inline constexpr int kUnreadCounted = 0;
inline constexpr int kUnreadNotCounted = 1;
inline constexpr int kMentionsMe = 1;
inline constexpr int kNoMention = 0;
inline constexpr int kBlockStatusBlocked = 100;
}  // namespace col

namespace schema {
extern const char* const kCreateConversation;
extern const char* const kCreateMessage;
extern const char* const kCreateGroup;
extern const char* const kCreateSync;
extern const char* const kCreateUser;
extern const char* const kCreateVersion;
extern const char* const kCreateSetting;
extern const char* const kCreateSettingVersion;
extern const char* const kCreateMap;
extern const char* const kCreateMessageTmp;
extern const char* const kCreateCommand;
extern const char* const kIndexMi;
extern const char* const kIndexUid;
extern const char* const kIndexSendTime;
extern const char* const kRecomputeAggregates[4];
}  // namespace schema

// Prepares a freshly opened database: creates or migrates the tables in one
// transaction, switches secure_delete on, and fails the sends that were
// interrupted by the end of the previous run. Returns false when the
// transaction could not be started or committed.
bool PrepareStoreDatabase(SqliteDb& db, TransactionGate& gate);

// Marks messages left in sending (status 10) as failed (20) and clears the
// sending set. `restricted` limits it to the ids listed in the sending set.
bool FailInterruptedSends(SqliteDb& db, bool restricted);

}  // namespace VeskIM
