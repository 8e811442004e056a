// Reading, searching and deleting messages.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <optional>

#include "chatcore/model/content_registry.h"
#include "chatcore/store/message_store.h"
#include "chatcore/store/store_log.h"
#include "chatcore/store/store_queries.h"
#include "chatcore/store/store_rows.h"
#include "chatcore/store/store_sql.h"
#include "chatcore/store/store_statements.h"

namespace VeskIM {

namespace store_rows {

// A Cols entry of -1 marks a column the SELECT does not return. Only id, target, type and uid are
// tested for that, so direction, both status columns, sender, send time, clazz and content need a
// real index in any Cols passed here. Fields that are skipped keep their defaults until the caller
// fills them in, as ReadPage does with the target and type.
Message RowToMessage(const Stmt& st, const Cols& c) {
  Message m;
  if (c.id >= 0) m.messageId = st.Int(c.id);
  if (c.target >= 0) m.targetId = st.Text(c.target);
  if (c.type >= 0) m.conversationType = st.Int(c.type);
  // Direction is worked out first because it decides which column feeds status: the read status
  // for a received row, the send status for a sent one. A stored value other than kStoredIncoming
  // counts as sent.
  const bool incoming = st.Int(c.direction) == col::kStoredIncoming;
  m.direction = incoming ? kDirectionReceive : kDirectionSend;
  m.status = incoming ? st.Int(c.read_status) : st.Int(c.send_status);
  m.senderUserId = st.Text(c.sender);
  m.sentTime = st.Int64(c.send_time);
  if (c.uid >= 0) m.messageUid = st.Text(c.uid);
  m.content = getMessageContentByObjName(st.Text(c.clazz), st.Text(c.content));
  return m;
}

}  // namespace store_rows

namespace {

using store_rows::Cols;
using store_rows::RowToMessage;

// "SELECT target_id,category_id,content,clazz_name,sender_id,message_direction,read_status,
//  send_status,receive_time,send_time,extra_column5,extra_column4,delete_time" + id last.
constexpr Cols kByIdsCols{13, 0, 1, 2, 3, 4, 5, 6, 7, 9, 10};
// "SELECT id,message_direction,read_status,receive_time,send_time,clazz_name,content,
//  send_status,sender_id,extra_content,extra_column5,extra_column4,delete_time"
constexpr Cols kPageCols{0, -1, -1, 6, 5, 8, 1, 2, 7, 4, 10};

using query::kPageSelect;

constexpr int32_t kReserveBound = 200;
// `expected` (the LIMIT when there is one) sizes the result once, up to a
// bound so a huge count reserves nothing it will not fill.
std::vector<Message> ReadPage(Stmt& st, const std::string& target_id, int32_t type,
                              int32_t expected = 0) {
  std::vector<Message> out;
  // A count of 20 reserves 20 slots; a count of 5000 reserves 200 and the vector grows from there
  // as rows arrive. SearchMessages passes no count, so its result grows from empty.
  if (expected > 0) out.reserve(std::min(expected, kReserveBound));
  while (st.StepRow()) {
    Message m = RowToMessage(st, kPageCols);
    // The page's SELECT leaves out target_id and category_id because its WHERE clause already
    // fixes both; they are copied in from the arguments instead.
    m.targetId = target_id;
    m.conversationType = type;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

// Ids without a row are simply missing from the result, and with no ORDER BY the messages need not
// follow the order of ids. Match them by messageId, not by position.
std::vector<Message> MessageStore::GetMessages(const std::vector<int64_t>& ids) {
  std::vector<Message> out;
  const std::string list = store_sql::IdList(ids);
  if (list.empty()) return out;
  // The id list varies from call to call: a one-off statement, not cached.
  Stmt st = db_.Prepare(
      "SELECT target_id,category_id,content,clazz_name,sender_id,message_direction,read_status,"
      "send_status,receive_time,send_time,extra_column5,extra_column4,delete_time,id FROM "
      "QXT_MESSAGE WHERE id IN(" +
          list + ")",
      /*cache=*/false);
  while (st.StepRow()) out.push_back(RowToMessage(st, kByIdsCols));
  return out;
}

// Shares its column order with GetMessages, so kByIdsCols serves both; a change to one SELECT must
// be made in the other. *out is written only when the row exists.
bool MessageStore::GetMessage(int64_t id, Message* out) {
  if (id <= 0) return false;
  Stmt st = db_.Prepare(
      "SELECT target_id,category_id,content,clazz_name,sender_id,message_direction,read_status,"
      "send_status,receive_time,send_time,extra_column5,extra_column4,delete_time,id FROM "
      "QXT_MESSAGE WHERE id=?");
  st.Bind(id);
  if (!st.StepRow()) return false;
  *out = RowToMessage(st, kByIdsCols);
  return true;
}

bool MessageStore::GetMessageByUid(const std::string& uid, Message* out) {
  // target_id,category_id,content,message_direction,read_status,receive_time,send_time,
  // clazz_name,send_status,sender_id,extra_content,extra_column4,delete_time,id
  Stmt st = db_.Prepare(
      "SELECT target_id,category_id,content,message_direction,read_status,receive_time,send_"
      "time,clazz_name,send_status,sender_id,extra_content,extra_column4,delete_time,id FROM "
      "QXT_MESSAGE WHERE extra_column5=?");
  st.Bind(uid);
  if (!st.StepRow()) return false;
  // The uid is the search key and is not selected, hence the -1 at the end; it is put back from
  // the argument below. The other positions follow this SELECT, where clazz_name is column 7 and
  // sender_id column 9, not 3 and 4 as in kByIdsCols.
  constexpr Cols kUidCols{13, 0, 1, 2, 7, 9, 3, 4, 8, 6, -1};
  *out = RowToMessage(st, kUidCols);
  out->messageUid = uid;
  return true;
}

std::string MessageStore::GetMessageUid(int64_t id) {
  Stmt st = db_.Prepare(
      "SELECT target_id,category_id,content,message_direction,read_status,receive_time,send_"
      "time,clazz_name,send_status,sender_id,extra_content,extra_column4,delete_time,"
      "extra_column5 FROM QXT_MESSAGE WHERE id=?");
  st.Bind(id);
  // Column 13 is extra_column5, which holds the uid. An unknown id gives an empty string.
  return st.StepRow() ? st.Text(13) : std::string();
}

bool MessageStore::MessageExistsByUid(const std::string& uid) {
  Stmt st = db_.Prepare("SELECT 1 FROM QXT_MESSAGE WHERE extra_column5=? LIMIT 1");
  st.BindRef(uid);
  return st.StepRow();
}

// Looks a message up by conversation, send time and sender together, for callers that have no uid
// to pass to MessageExistsByUid.
bool MessageStore::MessageExists(const std::string& target_id, int32_t type, int64_t send_time,
                                 const std::string& sender_id) {
  Stmt st = db_.Prepare(
      "SELECT 1 FROM QXT_MESSAGE WHERE target_id=? AND category_id=? AND send_time=? AND "
      "sender_id=? LIMIT 1");
  st.BindRef(target_id).Bind(type).Bind(send_time).BindRef(sender_id);
  return st.StepRow();
}

// 0 stands for "no such message" as well as for an id that is not positive, so it must not be read
// as a real time.
int64_t MessageStore::GetSendTime(int64_t id) {
  if (id <= 0) return 0;
  Stmt st = db_.Prepare("SELECT send_time FROM QXT_MESSAGE WHERE id=?");
  st.Bind(id);
  return st.StepRow() ? st.Int64(0) : 0;
}

int64_t MessageStore::GetNewestSendTime(const std::string& target_id, int32_t type,
                                        NewestKind kind) {
  std::string sql = "SELECT send_time FROM QXT_MESSAGE WHERE target_id=? AND category_id=?";
  // At most one clause is added; another kind leaves the newest message of the whole conversation.
  // Both clauses extend the WHERE, so they have to come before ORDER BY.
  if (kind == NewestKind::kReceived) sql += stmt::kNewestReceivedClause;
  if (kind == NewestKind::kSentOk) sql += stmt::kNewestSentOkClause;
  sql += " ORDER BY send_time DESC LIMIT 1";
  Stmt st = db_.Prepare(sql);
  st.Bind(target_id).Bind(type);
  return st.StepRow() ? st.Int64(0) : 0;
}

// The boundary comparison is strict, so passing the sentTime of the last message of one page does
// not return that message again. Older pages come back newest first, newer ones oldest first. A
// newer page from 0 starts at the oldest message with a positive send time.
std::vector<Message> MessageStore::GetHistory(const std::string& target_id, int32_t type,
                                              int64_t boundary, int32_t count,
                                              const std::vector<std::string>& object_names,
                                              bool older) {
  if (count <= 0) return {};
  // An older page from 0 starts just after the newest message.
  if (older && boundary <= 0) boundary = INT64_MAX;
  // The unfiltered pages (nearly every call) use fixed texts: no statement
  // text is built or hashed per page.
  std::optional<Stmt> st;
  if (object_names.empty()) {
    // The fixed text is passed as a pointer because its address, which stays the same for the
    // whole process, keys the statement cache.
    st.emplace(db_.Prepare(query::HistoryPage(older).c_str()));
  } else {
    // The text depends only on the direction and the number of names, so up to 8 names give at
    // most 16 cached texts. Longer filters are prepared for one use, which keeps them from filling
    // the cache.
    st.emplace(db_.Prepare(query::HistoryPage(older, object_names.size()),
                           /*cache=*/object_names.size() <= 8));
  }
  // Binding follows the placeholders from left to right: target, type, boundary, then one clazz
  // name per mark, then the limit.
  st->BindRef(target_id).Bind(type).Bind(boundary);
  for (const std::string& name : object_names) st->Bind(name);
  st->Bind(count);
  return ReadPage(*st, target_id, type, count);
}

std::vector<Message> MessageStore::GetUnreadMentions(const std::string& target_id, int32_t type) {
  Stmt st = db_.Prepare(stmt::kUnreadMentions);
  st.Bind(target_id).Bind(type);
  std::vector<Message> out;
  // The rows are read by position from stmt::kUnreadMentions, whose layout none of the Cols tables
  // describe. Reordering that SELECT means changing these indexes too.
  while (st.StepRow()) {
    Message m;
    m.messageId = st.Int(0);
    m.targetId = target_id;
    m.conversationType = type;
    m.direction = kDirectionReceive;
    m.status = st.Int(2);
    m.sentTime = st.Int64(4);
    m.senderUserId = st.Text(6);
    m.messageUid = st.Text(8);
    m.content = getMessageContentByObjName(st.Text(5), st.Text(1));
    out.push_back(std::move(m));
  }
  return out;
}

// An UPDATE only: a conversation without a row is not created. The two values are bound before the
// key because SET comes before WHERE.
bool MessageStore::SetConversationExtra(const std::string& target_id, int32_t type, int64_t number,
                                        const std::string& text) {
  Stmt st = db_.Prepare(
      "UPDATE QXT_CONVERSATION SET extra_column2=?,extra_column4=? WHERE target_id=? AND "
      "category_id=?");
  st.Bind(number).Bind(text).Bind(target_id).Bind(type);
  return st.Run();
}

// Works in three stages: read what the deletion will change, delete, then correct the
// conversations. The per-conversation sums come from the message rows themselves, so they have to
// be taken before the DELETE. An empty list returns false without opening a transaction.
bool MessageStore::DeleteMessages(const std::vector<int64_t>& ids) {
  const std::string list = store_sql::IdList(ids);
  if (list.empty()) return false;
  Transaction tx(gate_, db_);
  // Declared after the transaction, so it is destroyed first: db_.lock() is released before tx is
  // torn down.
  std::lock_guard<std::recursive_mutex> lock(db_.lock());
  struct Counts {
    int32_t unread = 0;
    int32_t mentions = 0;
  };
  std::map<std::pair<std::string, int32_t>, Counts> per_conversation;
  {
    Stmt st = db_.Prepare(
        "SELECT target_id,category_id,extra_column1,extra_column3,send_time FROM QXT_MESSAGE "
        "WHERE id IN(" +
            list + ")",
        false);
    while (st.StepRow()) {
      // operator[] creates a zeroed entry for the first row of a conversation. Deleting two
      // messages of one conversation, both with extra_column1 at 0 and one with extra_column3 at
      // 1, ends with unread 2 and mentions 1.
      Counts& c = per_conversation[{st.Text(0), st.Int(1)}];
      if (st.Int(2) == 0) ++c.unread;
      if (st.Int(3) != 0) ++c.mentions;
    }
  }
  // Conversations whose latest_msgid is among the deleted ids would point at a row that is gone;
  // UpdateLatestId is run for these and no others.
  std::vector<std::pair<std::string, int32_t>> latest_deleted;
  {
    Stmt st = db_.Prepare(
        "SELECT target_id,category_id FROM QXT_CONVERSATION WHERE latest_msgid IN(" + list + ")",
        false);
    while (st.StepRow()) latest_deleted.emplace_back(st.Text(0), st.Int(1));
  }
  {
    Stmt st = db_.Prepare("DELETE FROM QXT_MESSAGE WHERE id IN(" + list + ")", false);
    // A failed DELETE leaves here, before counts or latest ids are touched and without reaching
    // Commit.
    if (!st.Run()) return false;
  }
  for (const auto& [key, c] : per_conversation) {
    if (c.unread > 0) AdjustCounts(key.first, key.second, c.unread, c.mentions);
  }
  for (const auto& [target, type] : latest_deleted) UpdateLatestId(target, type);
  return tx.Commit();
}

// Removes message rows only; the conversation's own row, with its counts and latest_msgid, is not
// touched here.
bool MessageStore::DeleteConversationMessages(const std::string& target_id, int32_t type) {
  Stmt st = db_.Prepare("DELETE FROM QXT_MESSAGE WHERE target_id=? AND category_id=?");
  st.Bind(target_id).Bind(type);
  return st.Run();
}

bool MessageStore::DeleteByTypes(const std::vector<int32_t>& types) {
  const std::string list = store_sql::TypeList(types);
  if (list.empty()) return false;
  std::lock_guard<std::recursive_mutex> lock(db_.lock());
  bool ok = db_.Exec("DELETE FROM QXT_CONVERSATION WHERE category_id IN(" + list + ")", false);
  // The second DELETE stands to the left of && so that it runs even when the first one failed; the
  // result is true only if both succeeded.
  return db_.Exec("DELETE FROM QXT_MESSAGE WHERE category_id IN(" + list + ")", false) && ok;
}

int32_t MessageStore::SearchCount(const std::string& target_id, int32_t type,
                                  const std::string& word) {
  // The pattern and its escape clause come from the same LikePattern and must stay together, or
  // the LIKE would read the pattern by the wrong rules.
  const store_sql::LikePattern like = store_sql::ContainsPattern(word);
  Stmt st = db_.Prepare(std::string("SELECT COUNT(id) FROM QXT_MESSAGE WHERE target_id=? AND "
                                    "category_id=? AND extra_column6 LIKE ?") +
                        store_sql::EscapeClause(like));
  st.Bind(target_id).Bind(type).Bind(like.pattern);
  return st.StepRow() ? st.Int(0) : 0;
}

std::vector<Message> MessageStore::SearchMessages(const std::string& target_id, int32_t type,
                                                  const std::string& word, int64_t before,
                                                  int32_t count) {
  const store_sql::LikePattern like = store_sql::ContainsPattern(word);
  std::string sql = kPageSelect;
  sql += "WHERE target_id=? AND category_id=? ";
  // Optional clauses and their binds test the same conditions in the same order. With before at 0
  // and count at 20 the marks are target, type, pattern, limit; a clause added without its bind
  // would shift the values after it.
  if (before > 0) sql += "AND send_time<? ";
  sql += "AND extra_column6 LIKE ?";
  sql += store_sql::EscapeClause(like);
  sql += " ORDER BY send_time DESC";
  if (count > 0) sql += " LIMIT ?";
  Stmt st = db_.Prepare(sql);
  st.Bind(target_id).Bind(type);
  if (before > 0) st.Bind(before);
  st.Bind(like.pattern);
  if (count > 0) st.Bind(count);
  return ReadPage(st, target_id, type);
}

std::vector<Conversation> MessageStore::SearchConversations(
    const std::string& word, const std::vector<int32_t>& types,
    const std::vector<std::string>& object_names) {
  const store_sql::LikePattern like = store_sql::ContainsPattern(word);
  // MAX(send_time) makes the bare columns those of the newest matching row.
  std::string sql =
      "SELECT target_id,category_id,COUNT(id),id,content,clazz_name,sender_id,message_direction,"
      "read_status,send_status,receive_time,send_time,extra_column5,delete_time,MAX(send_time) "
      "FROM QXT_MESSAGE WHERE ";
  const std::string type_list = store_sql::TypeList(types);
  // A type filter that yields no list must match nothing. Without this return the clause would be
  // left out and the search would cover all types.
  if (!types.empty() && type_list.empty()) return {};
  if (!type_list.empty()) sql += "category_id IN(" + type_list + ") AND ";
  if (!object_names.empty()) {
    sql += "clazz_name IN(" + store_sql::Marks(object_names.size()) + ") AND ";
  }
  sql += "extra_column6 LIKE ?";
  sql += store_sql::EscapeClause(like);
  sql += " GROUP BY target_id,category_id ORDER BY send_time DESC";

  struct Hit {
    std::string target;
    int32_t type;
    int32_t matches;
    Message message;
  };
  // Hits are collected in full first, so the search statement is finished before GetConversation
  // runs its own queries. The lock is held across both steps, and being recursive it can be taken
  // again on this thread.
  std::vector<Hit> hits;
  std::lock_guard<std::recursive_mutex> lock(db_.lock());
  {
    Stmt st = db_.Prepare(sql, false);
    for (const std::string& name : object_names) st.Bind(name);
    st.Bind(like.pattern);
    constexpr Cols kSearchCols{3, 0, 1, 4, 5, 6, 7, 8, 9, 11, 12};
    while (st.StepRow()) {
      hits.push_back({st.Text(0), st.Int(1), st.Int(2), RowToMessage(st, kSearchCols)});
    }
  }
  std::vector<Conversation> out;
  for (Hit& hit : hits) {
    Conversation conv;
    // Messages can match in a conversation that has no row of its own; such a hit is logged and
    // left out, so the result may be shorter than the number of groups.
    if (!GetConversation(hit.target, hit.type, &conv)) {
      StoreLog("P-reason-C;;;search_conversation;;;not found:%s,%d", hit.target.c_str(), hit.type);
      continue;
    }
    conv.matchCount = hit.matches;
    // The newest matching message replaces the one GetConversation loaded, so here latestMsg is
    // the hit to show and not the end of the conversation.
    conv.latestMsg = std::move(hit.message);
    out.push_back(std::move(conv));
  }
  return out;
}

}  // namespace VeskIM
