/*
 * Fills an existing store file with the rows of a ScaleShape through plain SQLite calls.
 * FillScaleStore sets the file up for bulk loading, then in one transaction drops the message
 * indexes, inserts the messages, inserts the conversations and builds the indexes again. Messages
 * go first because the conversation rows need the unread counts, last times and newest ids
 * gathered during that pass.
 */
#include "chatcore/store/testing/scale_store.h"

#include <sqlite3.h>

#include <memory>
#include <vector>

namespace VeskIM::testing {
namespace {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

bool Exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Gives null when the SQL does not compile, for instance when a table is absent; callers check
// before use.
StmtPtr Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  return StmtPtr(st);
}

// SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as Content(i) may end with the
// call. Positions start at 1.
void BindText(sqlite3_stmt* st, int at, const std::string& text) {
  sqlite3_bind_text(st, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

struct ConversationTotals {
  int64_t last_time = 0;
  // Stays -1 for a conversation that receives no message; its row is still written.
  int64_t latest_id = -1;
  int unread = 0;
  int mentions = 0;
};

// totals must already hold one entry per conversation, as it is indexed by conversation number.
bool InsertMessages(sqlite3* db, const ScaleShape& shape, std::vector<ConversationTotals>* totals) {
  StmtPtr st = Prepare(
      db,
      "INSERT INTO QXT_MESSAGE(id,target_id,category_id,clazz_name,sender_id,content,message_"
      "direction,read_status,send_status,receive_time,send_time,extra_column1,extra_column5,"
      "extra_column3,extra_column6) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!st) return false;
  std::vector<std::string> targets(shape.conversations);
  for (int k = 0; k < shape.conversations; ++k) targets[k] = ScaleShape::Target(k);
  for (int64_t i = 0; i < shape.messages; ++i) {
    // In the default shape message 7 goes to conversation 100 + 3 = 103, which is a group; it is
    // received, so its sender is member0. Message 4 is outgoing and is sent by "me".
    const int k = shape.ConversationOf(i);
    const bool out = ScaleShape::Outgoing(i);
    const bool unread = shape.Unread(i);
    const int64_t time = ScaleShape::SendTime(i);
    const std::string sender = out                        ? "me"
                               : ScaleShape::Type(k) == 1 ? targets[k]
                                                          : "member" + std::to_string(i % 7);
    sqlite3_stmt* s = st.get();
    sqlite3_bind_int64(s, 1, i + 1);
    BindText(s, 2, targets[k]);
    sqlite3_bind_int(s, 3, ScaleShape::Type(k));
    sqlite3_bind_text(s, 4, ScaleShape::kObjectName, -1, SQLITE_STATIC);
    BindText(s, 5, sender);
    BindText(s, 6, ScaleShape::Content(i));
    sqlite3_bind_int(s, 7, out ? 0 : 1);
    // Unread means 0 here and in extra_column1 below, the column the store's unread count looks
    // at. Outgoing messages are never unread and get 1 in both.
    sqlite3_bind_int(s, 8, unread ? 0 : 1);
    sqlite3_bind_int(s, 9, 30);
    sqlite3_bind_int64(s, 10, time);
    sqlite3_bind_int64(s, 11, time);
    sqlite3_bind_int(s, 12, unread ? 0 : 1);
    // Parameters 13 and 14 follow the column list, where extra_column5 stands before
    // extra_column3.
    BindText(s, 13, "UID-" + std::to_string(i));
    sqlite3_bind_int(s, 14, shape.Mentions(i) ? 1 : 0);
    BindText(s, 15, ScaleShape::Searchable(i));
    if (sqlite3_step(s) != SQLITE_DONE) return false;
    // A statement that has run must be reset before it takes new values. Old bindings survive the
    // reset, so each round binds all fifteen.
    sqlite3_reset(s);
    ConversationTotals& t = (*totals)[k];
    // Plain assignment is enough: send times and ids rise with i, so the last message seen is the
    // newest.
    t.last_time = time;
    t.latest_id = i + 1;
    t.unread += unread ? 1 : 0;
    t.mentions += shape.Mentions(i) ? 1 : 0;
  }
  return true;
}

bool InsertConversations(sqlite3* db, const ScaleShape& shape,
                         const std::vector<ConversationTotals>& totals) {
  // Title, top_time and block_status are literals, so eleven columns take eight parameters and
  // unread_count is number 5.
  StmtPtr st = Prepare(
      db,
      "INSERT INTO QXT_CONVERSATION(target_id,category_id,conversation_title,is_top,last_time,"
      "top_time,block_status,unread_count,mention_count,latest_msgid,read_time) "
      "VALUES(?,?,'',?,?,0,0,?,?,?,?)");
  if (!st) return false;
  for (int k = 0; k < shape.conversations; ++k) {
    sqlite3_stmt* s = st.get();
    BindText(s, 1, ScaleShape::Target(k));
    sqlite3_bind_int(s, 2, ScaleShape::Type(k));
    sqlite3_bind_int(s, 3, ScaleShape::IsTop(k) ? 1 : 0);
    sqlite3_bind_int64(s, 4, totals[k].last_time);
    sqlite3_bind_int(s, 5, totals[k].unread);
    sqlite3_bind_int(s, 6, totals[k].mentions);
    sqlite3_bind_int64(s, 7, totals[k].latest_id);
    // By default the first unread message is 900000, sent at 1700009000000, so the mark is
    // 1700008999999; message 899999, sent at 1700008999990, falls before it.
    sqlite3_bind_int64(s, 8, shape.ReadTime());
    if (sqlite3_step(s) != SQLITE_DONE) return false;
    sqlite3_reset(s);
  }
  return true;
}

// The message table's indexes, as the store created them.
std::vector<std::pair<std::string, std::string>> MessageIndexes(sqlite3* db) {
  // Indexes that SQLite makes for its own constraints have no SQL text and cannot be dropped, so
  // the query leaves them out.
  std::vector<std::pair<std::string, std::string>> out;
  StmtPtr st = Prepare(db,
                       "SELECT name,sql FROM sqlite_master WHERE type='index' AND "
                       "tbl_name='QXT_MESSAGE' AND sql IS NOT NULL");
  while (st && sqlite3_step(st.get()) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)),
                     reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1)));
  }
  return out;
}

}  // namespace

std::string ScaleShape::Searchable(int64_t i) {
  std::string text = "line " + std::to_string(i) + " of a typical short chat";
  // The added words must contain kWord. Message 0 counts too, as 0 % 997 is 0.
  if (HasWord(i)) text += " with a needle in it";
  return text;
}

std::string ScaleShape::Content(int64_t i) { return "{\"content\":\"" + Searchable(i) + "\"}"; }

bool FillScaleStore(const std::string& db_path, const ScaleShape& shape) {
  sqlite3* raw = nullptr;
  // Without the create flag a missing file is an error and not a new, empty database.
  const int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Takes ownership before rc is checked, because a failed open can still return a handle that
  // needs closing.
  DbPtr db(raw);
  if (rc != SQLITE_OK) return false;
  // A rollback journal writes each new page once (a WAL would write it twice);
  // the file goes back to the store's WAL mode at the end.
  if (!Exec(db.get(), "PRAGMA journal_mode=DELETE") || !Exec(db.get(), "PRAGMA synchronous=OFF") ||
      !Exec(db.get(), "PRAGMA cache_size=-262144")) {
    return false;
  }
  // Rows first, indexes after: building an index from sorted keys is far
  // quicker than a million scattered index inserts.
  const auto indexes = MessageIndexes(db.get());
  // The journal mode cannot change inside a transaction, so it is switched before BEGIN and again
  // after COMMIT.
  if (!Exec(db.get(), "BEGIN")) return false;
  bool ok = true;
  // Dropping an index also removes its SQL from sqlite_master, so the list had to be read first.
  for (const auto& [name, sql] : indexes) ok = ok && Exec(db.get(), "DROP INDEX " + name);
  std::vector<ConversationTotals> totals(shape.conversations);
  ok = ok && InsertMessages(db.get(), shape, &totals);
  ok = ok && InsertConversations(db.get(), shape, totals);
  for (const auto& [name, sql] : indexes) ok = ok && Exec(db.get(), sql);
  if (!ok || !Exec(db.get(), "COMMIT")) {
    // Also covers a failed COMMIT, which can leave the transaction open.
    Exec(db.get(), "ROLLBACK");
    return false;
  }
  return Exec(db.get(), "PRAGMA journal_mode=WAL");
}

}  // namespace VeskIM::testing
