// Schema of the per-user store: the CREATE statements, the version row and
// the migrations keyed on "PRAGMA user_version".
#pragma once

namespace VeskIM {

class SqliteDb;
class TransactionGate;

inline constexpr int kStoreSchemaVersion = 7;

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
