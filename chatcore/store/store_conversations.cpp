// Conversations, unread counts and read marks.
#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include "chatcore/platform/os_time.h"
#include "chatcore/store/message_store.h"
#include "chatcore/store/savepoint.h"
#include "chatcore/store/store_log.h"
#include "chatcore/store/store_queries.h"
#include "chatcore/store/store_rows.h"
#include "chatcore/store/store_sql.h"
#include "chatcore/store/store_statements.h"

namespace VeskIM {
namespace {

// Columns from conversation_title on, in the order of the conversation
// SELECTs: title, draft, is_top, last_time, extra_column5, extra_column1,
// unread_count, mention_count, block_status, latest_msgid.
void FillConversation(const Stmt& st, int first, Conversation* c, int64_t* last_time,
                      int64_t* latest_id) {
  c->title = st.Text(first);
  c->draft = st.Text(first + 1);
  c->isTop = st.Int(first + 2) != 0;
  *last_time = st.Int64(first + 3);
  c->isHidden = st.Int(first + 5) != 0;
  c->unreadCount = st.Int(first + 6);
  c->hasUnreadMention = st.Int(first + 7) > 0;
  c->isBlocked = st.Int(first + 8) != 0;
  *latest_id = st.IsNull(first + 9) ? -1 : st.Int64(first + 9);
}

// The conversation's read mark; 0 when it has none.
int64_t ReadTime(SqliteDb& db, const std::string& target_id, int32_t type) {
  Stmt st =
      db.Prepare("SELECT read_time FROM QXT_CONVERSATION WHERE target_id=? AND category_id=?");
  st.Bind(target_id).Bind(type);
  return st.StepRow() ? st.Int64(0) : 0;
}

// Marks the received messages newer than `read_time` as read.
bool MarkReceivedReadAfter(SqliteDb& db, const std::string& target_id, int32_t type,
                           int64_t read_time) {
  Stmt st = db.Prepare(stmt::kMarkReceivedReadAfter);
  st.Bind(target_id).Bind(type).Bind(read_time);
  return st.Run();
}

}  // namespace

bool MessageStore::GetConversation(const std::string& target_id, int32_t type, Conversation* out) {
  int64_t latest_id = -1;
  {
    Stmt st = db_.Prepare(
        "SELECT conversation_title,draft_message,is_top,last_time,extra_column5,extra_column1,"
        "unread_count,mention_count,block_status,latest_msgid FROM QXT_CONVERSATION WHERE "
        "target_id=? AND category_id=?");
    st.Bind(target_id).Bind(type);
    if (!st.StepRow()) return false;
    *out = Conversation();
    out->targetId = target_id;
    out->conversationType = type;
    int64_t last_time = 0;
    FillConversation(st, 0, out, &last_time, &latest_id);
  }
  if (latest_id > 0) GetMessage(latest_id, &out->latestMsg);
  return true;
}

// The message columns of query::ConversationList.
constexpr store_rows::Cols kListMessageCols{12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

std::vector<Conversation> MessageStore::GetConversationList(const std::vector<int32_t>& types) {
  const std::string list = store_sql::TypeList(types);
  // Types given but none of them in 0 to 99: nothing matches.
  if (!types.empty() && list.empty()) return {};
  // One statement reads each conversation with its latest message in table
  // order; the list's order (top first, then by the latest message's time,
  // last_time without one, ties in table order) is applied to small keys.
  struct Key {
    bool top;
    int64_t time;
    size_t index;
  };
  std::vector<Conversation> rows;
  std::vector<Key> keys;
  // Sized once: growing would move every conversation built so far. Both
  // statements run under the statement lock, so no row comes in between.
  std::lock_guard<std::recursive_mutex> lock(db_.lock());
  {
    Stmt count = db_.Prepare(query::ConversationCount(list));
    const int64_t n = count.StepRow() ? count.Int64(0) : 0;
    rows.reserve(static_cast<size_t>(n));
    keys.reserve(static_cast<size_t>(n));
  }
  {
    Stmt st = list.empty() ? db_.Prepare(query::ConversationList().c_str())
                           : db_.Prepare(query::ConversationList(list));
    while (st.StepRow()) {
      Conversation& c = rows.emplace_back();
      c.targetId = st.Text(0);
      c.conversationType = st.Int(1);
      int64_t last_time = 0;
      int64_t latest_id = -1;
      FillConversation(st, 2, &c, &last_time, &latest_id);
      int64_t sort_time = last_time;
      if (!st.IsNull(kListMessageCols.id)) {
        c.latestMsg = store_rows::RowToMessage(st, kListMessageCols);
        sort_time = c.latestMsg.sentTime;
      }
      keys.push_back({c.isTop, sort_time, keys.size()});
    }
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.top != b.top) return a.top;
    return a.time > b.time;
  });
  // Rows put in key order in place, one cycle of moves at a time: no second
  // list of conversations is allocated. A done position points at itself.
  for (size_t start = 0; start < keys.size(); ++start) {
    if (keys[start].index == start) continue;
    Conversation held = std::move(rows[start]);
    size_t at = start;
    while (keys[at].index != start) {
      const size_t from = keys[at].index;
      rows[at] = std::move(rows[from]);
      keys[at].index = at;
      at = from;
    }
    rows[at] = std::move(held);
    keys[at].index = at;
  }
  return rows;
}

bool MessageStore::ConversationExists(const std::string& target_id, int32_t type) {
  Stmt st =
      db_.Prepare("SELECT 1 FROM QXT_CONVERSATION WHERE target_id=? AND category_id=? LIMIT 1");
  st.Bind(target_id).Bind(type);
  return st.StepRow();
}

bool MessageStore::GetLastTimeAndLatest(const std::string& target_id, int32_t type,
                                        int64_t* last_time, int64_t* latest_id) {
  Stmt st = db_.Prepare(
      "SELECT last_time,latest_msgid FROM QXT_CONVERSATION WHERE target_id=? AND category_id=?");
  st.BindRef(target_id).Bind(type);
  if (!st.StepRow()) return false;
  *last_time = st.Int64(0);
  *latest_id = st.IsNull(1) ? -1 : st.Int64(1);
  return true;
}

bool MessageStore::SetLastTimeAndLatest(const std::string& target_id, int32_t type,
                                        int64_t last_time, int64_t latest_id) {
  Stmt st = db_.Prepare(
      "UPDATE QXT_CONVERSATION SET last_time=?,latest_msgid=? WHERE target_id=? AND "
      "category_id=?");
  st.Bind(last_time).Bind(latest_id).Bind(target_id).Bind(type);
  return st.Run();
}

bool MessageStore::SetTop(const std::string& target_id, int32_t type, bool top) {
  std::lock_guard<std::recursive_mutex> lock(db_.lock());
  if (!db_.IsOpen()) return false;
  const int64_t now = VeskCloud::os::WallMs();
  if (ConversationExists(target_id, type)) {
    if (top) {
      Stmt st = db_.Prepare(
          "UPDATE QXT_CONVERSATION SET is_top=?,last_time=?,top_time=? WHERE target_id=? AND "
          "category_id=?");
      st.Bind(1).Bind(now).Bind(now).Bind(target_id).Bind(type);
      return st.Run();
    }
    Stmt st =
        db_.Prepare("UPDATE QXT_CONVERSATION SET is_top=? WHERE target_id=? AND category_id=?");
    st.Bind(0).Bind(target_id).Bind(type);
    return st.Run();
  }
  if (!top) return true;
  Stmt st = db_.Prepare(
      "INSERT INTO QXT_CONVERSATION(is_top,last_time,top_time,target_id,category_id,block_status,"
      "unread_count,mention_count,latest_msgid) VALUES(?,?,?,?,?,?,?,?,?)");
  st.Bind(1).Bind(now).Bind(now).Bind(target_id).Bind(type).Bind(0).Bind(0).Bind(0).Bind(-1);
  return st.Run();
}

bool MessageStore::SetHidden(const std::string& target_id, int32_t type, bool hidden) {
  Stmt st = db_.Prepare(
      "UPDATE QXT_CONVERSATION SET extra_column1=? WHERE target_id=? AND category_id=?");
  st.Bind(hidden ? 1 : 0).Bind(target_id).Bind(type);
  return st.Run();
}

std::string MessageStore::GetDraft(const std::string& target_id, int32_t type) {
  Stmt st =
      db_.Prepare("SELECT draft_message FROM QXT_CONVERSATION WHERE target_id=? AND category_id=?");
  st.Bind(target_id).Bind(type);
  return st.StepRow() ? st.Text(0) : std::string();
}

bool MessageStore::SetDraft(const std::string& target_id, int32_t type, const std::string& draft) {
  std::lock_guard<std::recursive_mutex> lock(db_.lock());
  if (!db_.IsOpen()) return false;
  if (ConversationExists(target_id, type)) {
    Stmt st = db_.Prepare(
        "UPDATE QXT_CONVERSATION SET draft_message=? WHERE target_id=? AND category_id=?");
    st.Bind(draft).Bind(target_id).Bind(type);
    return st.Run();
  }
  if (draft.empty()) return true;
  Stmt st = db_.Prepare(
      "INSERT INTO QXT_CONVERSATION(draft_message,target_id,category_id,last_time,block_status,"
      "unread_count,mention_count,latest_msgid) VALUES(?,?,?,?,?,?,?,?)");
  st.Bind(draft)
      .Bind(target_id)
      .Bind(type)
      .Bind(VeskCloud::os::WallMs())
      .Bind(0)
      .Bind(0)
      .Bind(0)
      .Bind(-1);
  return st.Run();
}

bool MessageStore::SetBlockStatus(const std::string& target_id, int32_t type, int32_t status) {
  Stmt st =
      db_.Prepare("UPDATE QXT_CONVERSATION SET block_status=? WHERE target_id=? AND category_id=?");
  st.Bind(status).Bind(target_id).Bind(type);
  return st.Run();
}

bool MessageStore::RemoveConversation(const std::string& target_id, int32_t type) {
  Stmt st = db_.Prepare("DELETE FROM QXT_CONVERSATION WHERE target_id=? AND category_id=?");
  st.Bind(target_id).Bind(type);
  return st.Run();
}

bool MessageStore::UpdateLatestId(const std::string& target_id, int32_t type) {
  std::lock_guard<std::recursive_mutex> lock(db_.lock());
  int64_t latest = -1;
  {
    Stmt st = db_.Prepare(
        "SELECT id FROM QXT_MESSAGE WHERE target_id=? AND category_id=? ORDER BY send_time DESC "
        "LIMIT 1");
    st.Bind(target_id).Bind(type);
    if (st.StepRow()) {
      latest = st.Int64(0);
    } else {
      // No message left (or the read failed): the conversation has no latest.
      StoreLog("P-reason-C;;;GetMessageLatestId;;;failed");
    }
  }
  Stmt st =
      db_.Prepare("UPDATE QXT_CONVERSATION SET latest_msgid=? WHERE target_id=? AND category_id=?");
  st.Bind(latest).Bind(target_id).Bind(type);
  return st.Run();
}

bool MessageStore::RefreshPublicServiceTitles() {
  return db_.Exec(
      "UPDATE QXT_CONVERSATION SET conversation_title=(SELECT user_name FROM QXT_USER WHERE "
      "QXT_CONVERSATION.target_id=user_id AND QXT_CONVERSATION.category_id=category_id) WHERE "
      "category_id IN(7,8)");
}

// ---- Unread and read marks -----------------------------------------------------

int32_t MessageStore::GetUnreadCount(const std::string& target_id, int32_t type) {
  Stmt st = db_.Prepare(
      "SELECT IFNULL(SUM(unread_count),0) FROM QXT_CONVERSATION WHERE target_id=? AND "
      "category_id=?");
  st.Bind(target_id).Bind(type);
  return st.StepRow() ? st.Int(0) : 0;
}

int32_t MessageStore::GetUnreadCountByTypes(const std::vector<int32_t>& types) {
  const std::string list = store_sql::TypeList(types);
  if (list.empty()) return -1;
  Stmt st =
      db_.Prepare("SELECT IFNULL(SUM(unread_count),0) FROM QXT_CONVERSATION WHERE category_id IN(" +
                  list + ")");
  return st.StepRow() ? st.Int(0) : 0;
}

int32_t MessageStore::GetUnreadCountOf(
    const std::vector<std::pair<std::string, int32_t>>& conversations) {
  std::string where;
  std::vector<const std::pair<std::string, int32_t>*> kept;
  for (const auto& c : conversations) {
    if (c.second < 0 || c.second > 99) continue;
    where +=
        kept.empty() ? "(target_id=? AND category_id=?)" : " OR (target_id=? AND category_id=?)";
    kept.push_back(&c);
  }
  if (kept.empty()) return 0;
  Stmt st =
      db_.Prepare("SELECT IFNULL(SUM(unread_count),0) FROM QXT_CONVERSATION WHERE " + where, false);
  for (const auto* c : kept) st.Bind(c->first).Bind(c->second);
  return st.StepRow() ? st.Int(0) : 0;
}

bool MessageStore::GetUnreadAfter(const std::string& target_id, int32_t type, int64_t time,
                                  int32_t* unread, int32_t* mentions) {
  Stmt st = db_.Prepare(stmt::kUnreadAfter);
  st.Bind(target_id).Bind(type).Bind(time);
  if (!st.StepRow()) return false;
  *unread = st.Int(0);
  *mentions = st.Int(1);
  return true;
}

bool MessageStore::SetCounts(const std::string& target_id, int32_t type, int32_t unread,
                             int32_t mentions, int64_t read_time) {
  Stmt st = db_.Prepare(
      "UPDATE QXT_CONVERSATION SET unread_count=?,mention_count=?,read_time=? WHERE target_id=? "
      "AND category_id=?");
  st.Bind(unread).Bind(mentions).Bind(read_time).Bind(target_id).Bind(type);
  return st.Run();
}

bool MessageStore::AdjustCounts(const std::string& target_id, int32_t type, int32_t amount,
                                int32_t mentions) {
  std::string sql = "UPDATE QXT_CONVERSATION SET unread_count=unread_count";
  sql += amount < 1 ? "+1" : "-" + std::to_string(amount);
  if (mentions > 0) sql += ",mention_count=mention_count-" + std::to_string(mentions);
  sql += " WHERE target_id=? AND category_id=?";
  Stmt st = db_.Prepare(sql, /*cache=*/amount <= 1 && mentions <= 1);
  st.Bind(target_id).Bind(type);
  return st.Run();
}

void MessageStore::MarkUnreadReadAfterReadTime(const std::string& target_id, int32_t type) {
  const int64_t read_time = ReadTime(db_, target_id, type);
  MarkReceivedReadAfter(db_, target_id, type, read_time);
}

bool MessageStore::ClearUnread(const std::string& target_id, int32_t type) {
  std::lock_guard<std::recursive_mutex> lock(db_.lock());
  if (!db_.IsOpen()) return false;
  Savepoint sp(db_);
  const int64_t read_time = ReadTime(db_, target_id, type);
  if (!MarkReceivedReadAfter(db_, target_id, type, read_time)) return false;
  // Read up to the newest received message; the mark never moves back.
  const int64_t newest = GetNewestSendTime(target_id, type, NewestKind::kReceived);
  Stmt st = db_.Prepare(
      "UPDATE QXT_CONVERSATION SET unread_count=0,mention_count=0,read_time=? WHERE target_id=? "
      "AND category_id=?");
  st.Bind(std::max(read_time, newest)).Bind(target_id).Bind(type);
  if (!st.Run()) return false;
  return sp.Release();
}

bool MessageStore::MarkReadUntil(const std::string& target_id, int32_t type, int64_t time) {
  std::lock_guard<std::recursive_mutex> lock(db_.lock());
  if (!db_.IsOpen()) return false;
  Savepoint sp(db_);
  const int64_t read_time = ReadTime(db_, target_id, type);
  {
    Stmt st = db_.Prepare(stmt::kMarkReceivedReadBetween);
    st.Bind(target_id).Bind(type).Bind(read_time).Bind(time);
    if (!st.Run()) return false;
  }
  const int64_t new_read_time = std::max(read_time, time);
  int32_t unread = 0, mentions = 0;
  if (!GetUnreadAfter(target_id, type, new_read_time, &unread, &mentions)) return false;
  if (!SetCounts(target_id, type, unread, mentions, new_read_time)) return false;
  return sp.Release();
}

bool MessageStore::MarkSentReadUntil(const std::string& target_id, int32_t type, int64_t time) {
  std::lock_guard<std::recursive_mutex> lock(db_.lock());
  if (!db_.IsOpen()) return false;
  Savepoint sp(db_);
  const int64_t receipt_time = GetReceiptTime(target_id, type);
  Stmt st = db_.Prepare(stmt::kMarkSentReadUntil);
  st.Bind(target_id).Bind(type).Bind(receipt_time).Bind(time);
  if (!st.Run()) return false;
  if (time > receipt_time && !SetReceiptTime(target_id, type, time)) return false;
  return sp.Release();
}

bool MessageStore::NewerReplyOrReadExists(const std::string& target_id, int32_t type,
                                          int64_t time) {
  Stmt st = db_.Prepare(stmt::kNewerReplyOrRead);
  st.Bind(target_id).Bind(type).Bind(time);
  return st.StepRow();
}

int64_t MessageStore::GetReceiptTime(const std::string& target_id, int32_t type) {
  Stmt st =
      db_.Prepare("SELECT receipt_time FROM QXT_CONVERSATION WHERE target_id=? AND category_id=?");
  st.Bind(target_id).Bind(type);
  return st.StepRow() ? st.Int64(0) : 0;
}

bool MessageStore::SetReceiptTime(const std::string& target_id, int32_t type, int64_t time) {
  Stmt st =
      db_.Prepare("UPDATE QXT_CONVERSATION SET receipt_time=? WHERE target_id=? AND category_id=?");
  st.Bind(time).Bind(target_id).Bind(type);
  return st.Run();
}

}  // namespace VeskIM
