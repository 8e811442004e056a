// Opening, transactions, saving, status changes, the sending set and the
// sync marks of the message store.
#include "chatcore/store/message_store.h"

#include <sqlite3.h>

#include <array>

#include "chatcore/platform/os_file.h"
#include "chatcore/platform/os_time.h"
#include "chatcore/store/savepoint.h"
#include "chatcore/store/store_log.h"
#include "chatcore/store/store_schema.h"
#include "chatcore/store/store_statements.h"

namespace VeskIM {
namespace {

// Server times below this (the end of 1974 in ms) mean the clock offset is
// not known yet.
constexpr int64_t kPlausibleServerNowMs = 157679999999LL;

std::string UserStorePath(std::string folder, const std::string& app_key,
                          const std::string& user_id) {
  constexpr char kSep = VeskCloud::os::kPathSeparator;
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder.push_back(kSep);
  return folder + app_key + kSep + user_id + kSep + "storage";
}

std::string ParentFolder(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

MessageStore& MessageStore::Instance() {
  static MessageStore* store = new MessageStore();  // lives until the process ends
  return *store;
}

MessageStore::MessageStore() = default;
MessageStore::~MessageStore() { Close(); }

void MessageStore::SetJournal(StoreJournal journal) {
  std::lock_guard<std::mutex> lock(state_mu_);
  journal_ = journal;
}

void MessageStore::SetAccountPull(bool enabled) {
  std::lock_guard<std::mutex> lock(state_mu_);
  account_pull_ = enabled;
}

std::string MessageStore::CurrentUserId() {
  std::lock_guard<std::mutex> lock(state_mu_);
  return user_id_;
}

std::string MessageStore::Path() {
  std::lock_guard<std::mutex> lock(state_mu_);
  return path_;
}

bool MessageStore::IsOpen() { return db_.IsOpen(); }

bool MessageStore::Open(const std::string& folder, const std::string& app_key,
                        const std::string& user_id) {
  const std::string path = UserStorePath(folder, app_key, user_id);
  {
    std::lock_guard<std::recursive_mutex> db_lock(db_.lock());
    bool same_user;
    {
      std::lock_guard<std::mutex> lock(state_mu_);
      same_user = user_id_ == user_id;
    }
    if (db_.IsOpen() && same_user &&
        (VeskCloud::os::PathExists(path) || VeskCloud::os::PathExists(path + ".db"))) {
      FailInterruptedSends(db_, /*restricted=*/true);
      return true;
    }
    Close();
    VeskCloud::os::MakeDirs(ParentFolder(path));
    int rc = db_.Open(path);
    if (rc != SQLITE_OK) {
      StoreLog("P-code-C;;;open_db;;;%d", rc);
      return false;
    }
    StoreJournal journal;
    {
      std::lock_guard<std::mutex> lock(state_mu_);
      journal = journal_;
      user_id_ = user_id;
      app_key_ = app_key;
      path_ = path;
    }
    sqlite3_busy_timeout(db_.handle(), 5000);
    // 8 MiB of page cache: a batch of incoming messages then stays in memory
    // until its commit instead of spilling pages into the journal.
    db_.Exec("PRAGMA cache_size=-8192", false);
    if (journal == StoreJournal::kWal) {
      db_.Exec("PRAGMA journal_mode=WAL", false);
      db_.Exec("PRAGMA synchronous=NORMAL", false);
    } else {
      db_.Exec("PRAGMA journal_mode=DELETE", false);
      db_.Exec("PRAGMA synchronous=FULL", false);
    }
  }
  // Not under the statement lock: preparing takes the transaction flag
  // first, which a batch on another thread may hold while it waits for the
  // lock.
  if (!PrepareStoreDatabase(db_, gate_)) {
    StoreLog("P-code-C;;;open_db;;;%d", db_.IsOpen() ? sqlite3_errcode(db_.handle()) : -1);
    Close();
    return false;
  }
  return true;
}

void MessageStore::Close() {
  db_.Close();
  std::lock_guard<std::mutex> lock(state_mu_);
  path_.clear();
}

bool MessageStore::BeginTransaction() { return gate_.Begin(db_); }
bool MessageStore::CommitTransaction() { return gate_.Commit(db_); }
bool MessageStore::InTransaction() { return db_.IsOpen() && db_.InTransaction(); }

// ---- Saving ----------------------------------------------------------------

int64_t MessageStore::SaveMessage(const SaveArgs& args, SaveResult* result) {
  SaveResult ignored;
  SaveResult& outcome = result != nullptr ? *result : ignored;
  outcome = SaveResult::kClosed;
  if (!db_.IsOpen()) return 0;
  // Only the fields that the defaults and the sender rules change are
  // copied; the texts stay in the caller's record.
  SaveFields f;
  f.send_time = args.send_time;
  f.receive_time = args.receive_time;
  f.read_flag = args.read_flag;
  f.read_status = args.read_status;
  f.sender = &args.sender_id;
  const int64_t now = VeskCloud::os::WallMs();
  const int64_t server_now = now - args.clock_offset;
  const int64_t default_time = server_now > kPlausibleServerNowMs ? server_now : now;
  if (f.send_time < 1) f.send_time = default_time;
  if (f.receive_time < 1) f.receive_time = default_time;
  std::string me;
  if (args.direction == kSent) {
    me = CurrentUserId();
    f.sender = &me;
    f.read_flag = col::kUnreadNotCounted;
    if (f.read_status == kReceivedUnread) f.read_status = kReceivedRead;
  }
  if (args.type == kConversationChatroom) {
    f.read_flag = col::kUnreadNotCounted;
    if (f.read_status == kReceivedUnread) f.read_status = kReceivedRead;
  }

  // Another thread's open batch would take this save into its transaction,
  // and its rollback would then take the message with it after this save
  // reported success: the save waits for that batch to end (and joins the
  // caller's own batch). This transaction makes the save atomic, so no
  // savepoint is needed inside it.
  Transaction tx(gate_, db_);
  if (!tx.ok()) return -1;
  // The checks, the insert and the conversation update form one step: no
  // other thread's statement runs in between, and a crash keeps all or none.
  std::lock_guard<std::recursive_mutex> lock(db_.lock());
  outcome = SaveResult::kDuplicate;
  if (!args.uid.empty() && MessageExistsByUid(args.uid)) {
    StoreLog("P-reason-C;;;save_msg;;;message exists:%s", args.uid.c_str());
    return -1;
  }
  // The UID identifies a message; the content key only stands in for one
  // that has none (two messages in the same millisecond are both real).
  if (args.check_duplicate && args.uid.empty() &&
      MessageExists(args.target_id, args.type, f.send_time, *f.sender)) {
    StoreLog("P-reason-C;;;save_msg;;;message exists:%lld", static_cast<long long>(f.send_time));
    return -1;
  }
  outcome = SaveResult::kFailed;
  const int64_t row_id = InsertMessage(args, f);
  if (row_id < 0) return -1;
  StoreLog("P-reason-C;;;save_msg;;;rowid:%ld", static_cast<long>(row_id));
  const bool sending = args.direction == kSent && args.send_status == kSentSending;
  // The conversation is written last, so a failure anywhere leaves only the
  // rows this save added before it to take back.
  if ((sending && !AddSending(row_id)) || !UpdateConversationForMessage(args, f, row_id)) {
    // A message its conversation does not show would stay unseen, and a
    // re-pull would take it for a duplicate: the save fails whole. The rows
    // are taken back out while the transaction lives (a caller's batch goes
    // on); a failure that ended the transaction took them already.
    if (db_.InTransaction()) {
      if (sending) RemoveSending(row_id);
      Stmt undo = db_.Prepare("DELETE FROM QXT_MESSAGE WHERE id=?");
      undo.Bind(row_id);
      undo.Run();
    }
    return -1;
  }
  // Reported saved only once committed (in a caller's batch, its commit
  // decides for the whole batch).
  if (!tx.Commit()) return -1;
  outcome = SaveResult::kSaved;
  return row_id;
}

int64_t MessageStore::InsertMessage(const SaveArgs& a, const SaveFields& f) {
  Stmt st = db_.Prepare(
      "INSERT INTO QXT_MESSAGE(target_id,category_id,clazz_name,sender_id,content,message_"
      "direction,read_status,send_status,receive_time,send_time,extra_column1,extra_column5,"
      "extra_column3,extra_column6,source) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!st.ok()) {
    StoreLog("P-reason-C;;;save_msg;;;prepare error:%d", sqlite3_errcode(db_.handle()));
    return -1;
  }
  st.BindRef(a.target_id)
      .Bind(a.type)
      .BindRef(a.object_name)
      .BindRef(*f.sender)
      .BindRef(a.content)
      .Bind(a.direction == kReceived ? col::kStoredIncoming : col::kStoredOutgoing)
      .Bind(f.read_status)
      .Bind(a.send_status)
      .Bind(f.receive_time)
      .Bind(f.send_time)
      .Bind(f.read_flag)
      .BindRef(a.uid)
      .Bind(a.mention)
      .BindRef(a.searchable)
      .BindRef(a.source);
  int rc = st.Step();
  if (rc != SQLITE_DONE) {
    StoreLog("P-reason-C;;;save_msg;;;step error:%d", rc);
    return -1;
  }
  return db_.LastInsertRowid();
}

namespace {

// "UPDATE QXT_CONVERSATION SET " + parts + " WHERE ...", one text per
// combination of (message newer, unread, mention), built once.
const char* ConversationUpdateSql(bool newer, bool unread, bool mention) {
  // Never destroyed: a connection's worker may still store a message while
  // the process's exit handlers run.
  static const auto* const kTexts = [] {
    auto* texts = new std::array<std::string, 8>();
    for (int mask = 0; mask < 8; ++mask) {
      std::string sql = "UPDATE QXT_CONVERSATION SET ";
      if (mask & 1) sql += "last_time=?,";
      if (mask & 2) sql += "unread_count=unread_count+?,";
      if (mask & 4) sql += "mention_count=mention_count+?,";
      sql += "latest_msgid=? WHERE target_id=? AND category_id=?";
      (*texts)[mask] = sql;
    }
    return texts;
  }();
  return (*kTexts)[(newer ? 1 : 0) | (unread ? 2 : 0) | (mention ? 4 : 0)].c_str();
}

}  // namespace

bool MessageStore::UpdateConversationForMessage(const SaveArgs& a, const SaveFields& f,
                                                int64_t row_id) {
  int64_t last_time = 0;
  int64_t latest_id = -1;
  if (GetLastTimeAndLatest(a.target_id, a.type, &last_time, &latest_id)) {
    const bool newer = last_time < f.send_time;
    if (!newer && a.keep_latest && latest_id > 0) return true;
    const bool unread = f.read_flag == 0;
    const bool mention = a.mention != 0;
    Stmt st = db_.Prepare(ConversationUpdateSql(newer, unread, mention));
    if (newer) st.Bind(f.send_time);
    if (unread) st.Bind(1);
    if (mention) st.Bind(1);
    st.Bind(row_id).BindRef(a.target_id).Bind(a.type);
    return st.Run();
  }
  bool account_pull;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    account_pull = account_pull_;
  }
  const bool public_service =
      a.type == kConversationPublicService || a.type == kConversationAppPublicService;
  if (account_pull && public_service && !UserExists(a.target_id, a.type)) {
    MarkUnreadReadAfterReadTime(a.target_id, a.type);
    return true;
  }
  {
    Stmt st = db_.Prepare(
        "INSERT INTO QXT_CONVERSATION(target_id,category_id,last_time,conversation_title,block_"
        "status,unread_count,mention_count,latest_msgid) VALUES(?,?,?,?,?,?,?,?)");
    st.BindRef(a.target_id)
        .Bind(a.type)
        .Bind(f.send_time)
        .Bind("")
        .Bind(0)
        .Bind(f.read_flag == 0 ? 1 : 0)
        .Bind(a.mention != 0 ? 1 : 0)
        .Bind(row_id);
    if (!st.Run()) return false;
  }
  if (public_service && account_pull) RefreshPublicServiceTitles();
  return true;
}

// ---- Status changes ----------------------------------------------------------

bool MessageStore::MarkSent(int64_t id, const std::string& uid, int64_t send_time) {
  if (send_time <= 0) return MarkFailed(id, uid);
  std::lock_guard<std::recursive_mutex> lock(db_.lock());
  Savepoint sp(db_);
  Stmt st = db_.Prepare(stmt::kMarkSent);
  st.Bind(uid).Bind(send_time).Bind(id);
  if (!st.Run()) return false;
  RemoveSending(id);
  Stmt conv = db_.Prepare("SELECT target_id,category_id FROM QXT_MESSAGE WHERE id=?");
  conv.Bind(id);
  if (conv.StepRow()) SetLastTimeAndLatest(conv.Text(0), conv.Int(1), send_time, id);
  return sp.Release();
}

int64_t MessageStore::AdoptOwnCopy(const std::string& target_id, int32_t type,
                                   const std::string& object_name, const std::string& content,
                                   const std::string& uid) {
  if (uid.empty() || !db_.IsOpen()) return 0;
  std::lock_guard<std::recursive_mutex> lock(db_.lock());
  if (MessageExistsByUid(uid)) return 0;
  int64_t id = 0;
  {
    Stmt st = db_.Prepare(
        "SELECT id FROM QXT_MESSAGE WHERE target_id=? AND category_id=? AND clazz_name=? AND "
        "content=? AND message_direction=0 AND (extra_column5 IS NULL OR extra_column5='') AND "
        "send_status IN(10,20) ORDER BY id LIMIT 1");
    st.BindRef(target_id).Bind(type).BindRef(object_name).BindRef(content);
    if (!st.StepRow()) return 0;
    id = st.Int64(0);
  }
  Stmt st = db_.Prepare("UPDATE QXT_MESSAGE SET extra_column5=? WHERE id=?");
  st.BindRef(uid).Bind(id);
  return st.Run() ? id : 0;
}

bool MessageStore::MarkFailed(int64_t id, const std::string& uid) {
  std::lock_guard<std::recursive_mutex> lock(db_.lock());
  Savepoint sp(db_);
  Stmt st = db_.Prepare(stmt::kMarkFailed);
  st.Bind(uid).Bind(id);
  if (!st.Run()) return false;
  RemoveSending(id);
  return sp.Release();
}

bool MessageStore::SetReadStatus(int64_t id, int32_t status) {
  Transaction tx(gate_, db_);
  std::lock_guard<std::recursive_mutex> lock(db_.lock());
  std::string target;
  int32_t type = 0, read_flag = 0, mention = 0;
  {
    Stmt st = db_.Prepare(
        "SELECT target_id,category_id,extra_column1,extra_column3,send_time FROM QXT_MESSAGE "
        "WHERE id=?");
    st.Bind(id);
    if (!st.StepRow()) return false;
    target = st.Text(0);
    type = st.Int(1);
    read_flag = st.Int(2);
    mention = st.Int(3);
  }
  {
    Stmt st = db_.Prepare(status > 0 ? stmt::kSetReadStatusCounted : stmt::kSetUnreadStatus);
    st.Bind(status).Bind(id);
    if (!st.Run()) return false;
  }
  if (status > 0 && read_flag == 0) AdjustCounts(target, type, 1, mention);
  if (status == 0 && read_flag != 0) AdjustCounts(target, type, -1, mention);
  return tx.Commit();
}

bool MessageStore::SetContent(int64_t id, const std::string& content,
                              const std::string& object_name, const std::string& searchable) {
  if (object_name.empty()) {
    Stmt st = db_.Prepare("UPDATE QXT_MESSAGE SET content=? WHERE id=?");
    st.Bind(content).Bind(id);
    return st.Run();
  }
  Stmt st = db_.Prepare(
      "UPDATE QXT_MESSAGE SET content=?,clazz_name=?,extra_column3=0,extra_column6=? WHERE id=?");
  st.Bind(content).Bind(object_name).Bind(searchable).Bind(id);
  return st.Run();
}

// ---- Sending set ---------------------------------------------------------------

bool MessageStore::AddSending(int64_t id) {
  Stmt st = db_.Prepare("INSERT INTO QXT_MESSAGE_TMP(msgid) VALUES(?)");
  st.Bind(id);
  return st.Run();
}

bool MessageStore::RemoveSending(int64_t id) {
  Stmt st = db_.Prepare("DELETE FROM QXT_MESSAGE_TMP WHERE msgid=?");
  st.Bind(id);
  return st.Run();
}

bool MessageStore::ClearSending() { return db_.Exec("DELETE FROM QXT_MESSAGE_TMP"); }

// ---- Sync marks ----------------------------------------------------------------

MessageStore::SyncMarks MessageStore::GetSyncMarks() {
  SyncMarks marks;
  Stmt st = db_.Prepare("SELECT sync_time,send_time FROM QXT_SYNC WHERE user_id=?");
  st.Bind(CurrentUserId());
  if (st.StepRow()) {
    marks.sync_time = st.Int64(0);
    marks.send_time = st.Int64(1);
  }
  return marks;
}

bool MessageStore::SetSyncTime(int64_t time) { return WriteSyncMark(false, time); }
bool MessageStore::SetSendSyncTime(int64_t time) { return WriteSyncMark(true, time); }

bool MessageStore::WriteSyncMark(bool send_kind, int64_t time) {
  const std::string user = CurrentUserId();
  std::lock_guard<std::recursive_mutex> lock(db_.lock());
  if (!db_.IsOpen()) return false;
  SyncMarks marks;
  bool read_ok;
  {
    Stmt st = db_.Prepare("SELECT sync_time,send_time FROM QXT_SYNC WHERE user_id=?");
    st.Bind(user);
    int rc = st.Step();
    read_ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    if (rc == SQLITE_ROW) {
      marks.sync_time = st.Int64(0);
      marks.send_time = st.Int64(1);
    }
  }
  if (!read_ok) db_.Exec("DELETE FROM QXT_SYNC");
  int64_t& mark = send_kind ? marks.send_time : marks.sync_time;
  if (time <= mark) return false;
  mark = time;
  Stmt st = db_.Prepare("REPLACE INTO QXT_SYNC(user_id,sync_time,send_time) VALUES(?,?,?)");
  st.Bind(user).Bind(marks.sync_time).Bind(marks.send_time);
  return st.Run();
}

}  // namespace VeskIM
