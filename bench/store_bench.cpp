// The message store measured against raw SQLite doing the same work on the
// same schema: batch saves, realtime saves per journal mode, a history page
// from a large store, and the conversation list (goals checked at the end).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_goals.h"
#include "chatcore/model/content_registry.h"
#include "chatcore/store/message_store.h"

namespace VeskIM {
namespace {

constexpr const char* kAppKey = "bench";
constexpr const char* kUser = "me";
// One body shared by all generated rows, so rows differ only in target, sender, times and uid.
const std::string kContent = "{\"content\":\"a typical short chat line of some forty bytes\"}";

// Owns a unique directory for as long as it lives: the constructor creates it and the destructor
// deletes the whole tree. Pass it by reference or unique_ptr, because a copy would delete the same
// directory a second time.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer rather than a
    // literal. path_ then keeps its own copy of the finished name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "store_bench_XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload reports failure through ec, so a failed cleanup does not throw out
    // of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  std::string folder() const { return path_ + "/"; }
  // Raw connections open this path after the store has created the file, so it has to follow the
  // layout the store uses under the folder passed to Open.
  std::string db_path() const { return path_ + "/" + kAppKey + "/" + kUser + "/storage"; }

 private:
  std::string path_;
};

void RegisterContents() {
  // A function-local static runs its initializer once, so each benchmark can call this without
  // registering the factories again.
  static bool done = [] {
    ContentRegistry::shared().addBuiltInFactories();
    return true;
  }();
  (void)done;
}

// Builds row i purely from its arguments, so the store and the raw side insert identical data.
// With i = 1234 and 100 conversations the target is "user34", the send time ends in 001234 and the
// uid is "UID-1234". The uid differs for each i, so no row repeats another within one run of
// inserts.
MessageStore::SaveArgs ReceivedRow(int i, int conversations) {
  MessageStore::SaveArgs a;
  a.target_id = "user" + std::to_string(i % conversations);
  a.type = 1;
  a.object_name = "QX:TxtMsg";
  a.sender_id = a.target_id;
  a.content = kContent;
  a.direction = MessageStore::kReceived;
  a.send_status = 30;
  // Times rise by one millisecond per row, so messages of one conversation lie exactly
  // `conversations` milliseconds apart. The history benchmarks compute their boundaries from this
  // spacing.
  a.send_time = 1'700'000'000'000LL + i;
  a.receive_time = a.send_time;
  a.uid = "UID-" + std::to_string(i);
  a.searchable = "a typical short chat line of some forty bytes";
  a.check_duplicate = true;
  return a;
}

// Opens an existing database with either WAL and synchronous=NORMAL or a rollback journal and
// synchronous=FULL. In WAL mode NORMAL leaves syncing mostly to checkpoints, whereas FULL syncs at
// each commit, so the two settings are switched together.
sqlite3* OpenRaw(const std::string& path, bool wal) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE", nullptr, nullptr,
               nullptr);
  sqlite3_exec(db, wal ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL", nullptr, nullptr,
               nullptr);
  // secure_delete is a setting of the connection, so it has to be issued on each open. It makes
  // SQLite overwrite deleted content with zeros, which adds write work.
  sqlite3_exec(db, "PRAGMA secure_delete=ON", nullptr, nullptr, nullptr);
  return db;
}

// A fresh database with the store's schema.
void CreateSchema(const TempFolder& tmp, StoreJournal journal) {
  // The store is a local object and is destroyed on return, before the caller opens its raw
  // connection on the same file.
  MessageStore store;
  store.SetJournal(journal);
  store.Open(tmp.folder(), kAppKey, kUser);
}

// The fifteen placeholders are filled by position in BindRow. The extra columns are not in numeric
// order here (1, 5, 3, 6), so a change to this list needs the matching change to the indexes
// there.
constexpr const char* kInsert =
    "INSERT INTO QXT_MESSAGE(target_id,category_id,clazz_name,sender_id,content,message_"
    "direction,read_status,send_status,receive_time,send_time,extra_column1,extra_column5,"
    "extra_column3,extra_column6,source) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// SQLITE_STATIC makes SQLite keep the pointers without copying the text, so the row must stay
// alive and unchanged until the statement has been stepped. Callers bind, step and reset one row
// before moving to the next.
void BindRow(sqlite3_stmt* st, const MessageStore::SaveArgs& a) {
  sqlite3_bind_text(st, 1, a.target_id.data(), (int)a.target_id.size(), SQLITE_STATIC);
  sqlite3_bind_int(st, 2, a.type);
  sqlite3_bind_text(st, 3, a.object_name.data(), (int)a.object_name.size(), SQLITE_STATIC);
  sqlite3_bind_text(st, 4, a.sender_id.data(), (int)a.sender_id.size(), SQLITE_STATIC);
  sqlite3_bind_text(st, 5, a.content.data(), (int)a.content.size(), SQLITE_STATIC);
  // The direction is a constant instead of a.direction; the rows bound here all come from
  // ReceivedRow, which sets kReceived.
  sqlite3_bind_int(st, 6, 1);
  sqlite3_bind_int(st, 7, a.read_status);
  sqlite3_bind_int(st, 8, a.send_status);
  sqlite3_bind_int64(st, 9, a.receive_time);
  sqlite3_bind_int64(st, 10, a.send_time);
  // From here the order follows kInsert: read_flag goes to extra_column1, uid to extra_column5,
  // mention to extra_column3 and searchable to extra_column6.
  sqlite3_bind_int(st, 11, a.read_flag);
  sqlite3_bind_text(st, 12, a.uid.data(), (int)a.uid.size(), SQLITE_STATIC);
  sqlite3_bind_int(st, 13, a.mention);
  sqlite3_bind_text(st, 14, a.searchable.data(), (int)a.searchable.size(), SQLITE_STATIC);
  sqlite3_bind_text(st, 15, a.source.data(), (int)a.source.size(), SQLITE_STATIC);
}

// ---- (a) 10,000 received messages in one transaction -------------------------

constexpr int kBatch = 10'000;
// 10,000 rows over 100 conversations give 100 messages in each.
constexpr int kBatchConversations = 100;

// Each iteration saves the same prepared rows into a new, empty store. Reusing one store would
// bring the same uids in again, and with check_duplicate set the later iterations would not do the
// same work as the first.
void BM_StoreSaveBatch_Store(benchmark::State& state) {
  RegisterContents();
  std::vector<MessageStore::SaveArgs> rows;
  for (int i = 0; i < kBatch; ++i) rows.push_back(ReceivedRow(i, kBatchConversations));
  for (auto _ : state) {
    state.PauseTiming();
    auto tmp = std::make_unique<TempFolder>();
    auto store = std::make_unique<MessageStore>();
    store->Open(tmp->folder(), kAppKey, kUser);
    state.ResumeTiming();
    // The timed part runs from here to the commit, so it covers the saves and one commit, but not
    // opening the store or building the rows.
    store->BeginTransaction();
    for (const auto& a : rows) benchmark::DoNotOptimize(store->SaveMessage(a));
    store->CommitTransaction();
    state.PauseTiming();
    // The store goes before its folder, so its files are not deleted while it still uses them.
    store.reset();
    tmp.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// The iteration count is fixed because the library otherwise picks it from timed work alone, and
// the untimed setup of each iteration would then be repeated many times.
BENCHMARK(BM_StoreSaveBatch_Store)->Unit(benchmark::kMillisecond)->Iterations(5);

// Raw counterpart of the batch save: the store only creates the schema, then one prepared insert
// runs for all rows in one transaction. It does no duplicate lookup and does not touch the
// conversation table.
void BM_StoreSaveBatch_Peer(benchmark::State& state) {
  std::vector<MessageStore::SaveArgs> rows;
  for (int i = 0; i < kBatch; ++i) rows.push_back(ReceivedRow(i, kBatchConversations));
  for (auto _ : state) {
    state.PauseTiming();
    auto tmp = std::make_unique<TempFolder>();
    CreateSchema(*tmp, StoreJournal::kWal);
    sqlite3* db = OpenRaw(tmp->db_path(), true);
    state.ResumeTiming();
    sqlite3_stmt* st = nullptr;
    // Preparing and finalizing fall inside the timed part, but happen once per 10,000 rows.
    sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
    sqlite3_exec(db, "begin transaction", nullptr, nullptr, nullptr);
    for (const auto& a : rows) {
      BindRow(st, a);
      sqlite3_step(st);
      // A stepped statement must be reset before it can be bound again. Reset keeps the old
      // bindings, which is harmless because BindRow sets all fifteen again.
      sqlite3_reset(st);
    }
    sqlite3_exec(db, "commit transaction", nullptr, nullptr, nullptr);
    sqlite3_finalize(st);
    state.PauseTiming();
    // sqlite3_close refuses to close while a statement is still open, so the finalize above has to
    // come first.
    sqlite3_close(db);
    tmp.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_StoreSaveBatch_Peer)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- (b) 1,000 realtime messages, one per transaction ------------------------

constexpr int kRealtime = 1'000;

// Saves without an explicit BeginTransaction, so the commit cost of the chosen journal falls on
// each message instead of being spread over a batch. Both journal modes share this body, so they
// differ only in the argument.
void SaveRealtime(benchmark::State& state, StoreJournal journal) {
  RegisterContents();
  for (auto _ : state) {
    state.PauseTiming();
    auto tmp = std::make_unique<TempFolder>();
    auto store = std::make_unique<MessageStore>();
    // The journal is chosen before Open, in the same order as in CreateSchema.
    store->SetJournal(journal);
    store->Open(tmp->folder(), kAppKey, kUser);
    state.ResumeTiming();
    for (int i = 0; i < kRealtime; ++i) {
      // The row is built inside the timed loop, unlike in the batch benchmarks; both journal modes
      // pay this equally. Ten conversations receive 100 messages each.
      benchmark::DoNotOptimize(store->SaveMessage(ReceivedRow(i, 10)));
    }
    state.PauseTiming();
    store.reset();
    tmp.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRealtime);
}

void BM_StoreRealtime_Wal(benchmark::State& state) { SaveRealtime(state, StoreJournal::kWal); }
// One iteration is already 1,000 separate saves.
BENCHMARK(BM_StoreRealtime_Wal)->Unit(benchmark::kMillisecond)->Iterations(1);

// The reference is the default rollback journal with full sync.
void BM_StoreRealtime_Peer(benchmark::State& state) { SaveRealtime(state, StoreJournal::kDefault); }
BENCHMARK(BM_StoreRealtime_Peer)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- (c), (d) a large store ----------------------------------------------------

constexpr int kBigMessages = 1'000'000;
// Each conversation gets 1,000 messages, 1,000 ms apart, because ReceivedRow deals rows out in
// turn.
constexpr int kBigConversations = 1'000;

// Built once per run: 1,000,000 messages in 1,000 conversations, with the
// conversation rows and their aggregates as the store keeps them. Removed at
// exit (after the store opened on it, which is made later and so ends first).
const TempFolder& BigStore() {
  static std::unique_ptr<TempFolder> tmp = [] {
    auto t = std::make_unique<TempFolder>();
    CreateSchema(*t, StoreJournal::kWal);
    sqlite3* db = OpenRaw(t->db_path(), true);
    // One transaction covers the million inserts and the conversation rows; otherwise each insert
    // would commit on its own.
    sqlite3_exec(db, "begin transaction", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
    for (int i = 0; i < kBigMessages; ++i) {
      MessageStore::SaveArgs a = ReceivedRow(i, kBigConversations);
      // Rows are flagged as read to agree with the unread_count of 0 written for each conversation
      // below.
      a.read_flag = 1;
      BindRow(st, a);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    // MAX(id) names the latest message only because rows are inserted in rising send_time, so the
    // highest id of a conversation also has its highest time. Inserting in another order would
    // break latest_msgid.
    sqlite3_exec(db,
                 "INSERT INTO QXT_CONVERSATION(target_id,category_id,last_time,conversation_"
                 "title,block_status,unread_count,mention_count,latest_msgid) SELECT "
                 "target_id,category_id,MAX(send_time),'',0,0,0,MAX(id) FROM QXT_MESSAGE GROUP "
                 "BY target_id,category_id",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "commit transaction", nullptr, nullptr, nullptr);
    // Moves the whole log into the database file and empties the log, so the read benchmarks do
    // not start with a million rows still in the WAL. It must follow the commit, since a
    // checkpoint cannot run inside the connection's own write transaction.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return t;
  }();
  return *tmp;
}

// The history and list benchmarks share this one open store, so opening it is not part of their
// timings. Content types are registered before the store opens.
MessageStore& OpenBigStore() {
  static std::unique_ptr<MessageStore> store = [] {
    RegisterContents();
    auto s = std::make_unique<MessageStore>();
    s->Open(BigStore().folder(), kAppKey, kUser);
    return s;
  }();
  return *store;
}

constexpr int kPage = 20;

void BM_StoreHistoryPage_Store(benchmark::State& state) {
  MessageStore& store = OpenBigStore();
  int i = 0;
  for (auto _ : state) {
    const std::string target = "user" + std::to_string(i % kBigConversations);
    // Steps back one message per conversation for each i % 500. For i = 1234 the target is user234
    // and the boundary is base + 766,000, so the page starts at the message at base + 765,234. The
    // lowest boundary, base + 501,000, still leaves 501 older messages, so a full page of 20
    // exists for each i.
    const int64_t boundary = 1'700'000'000'000LL + kBigMessages - (i % 500) * kBigConversations;
    auto page = store.GetHistory(target, 1, boundary, kPage, {}, true);
    // A short page would make the query look faster than it is, so it marks the run as failed.
    if (page.size() != kPage) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
    ++i;
  }
  // Items are messages, not pages, so one iteration counts as 20.
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_StoreHistoryPage_Store)->Unit(benchmark::kMicrosecond);

// Runs the same sequence of targets and boundaries as the store benchmark over its own connection.
// The statement is prepared once outside the loop, so only binding, stepping and reading are
// timed.
void BM_StoreHistoryPage_Peer(benchmark::State& state) {
  sqlite3* db = OpenRaw(BigStore().db_path(), true);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id,message_direction,read_status,receive_time,send_time,clazz_name,"
                     "content,send_status,sender_id,extra_content,extra_column5,extra_column4,"
                     "delete_time FROM QXT_MESSAGE WHERE target_id=? AND category_id=? AND "
                     "send_time<? ORDER BY send_time DESC LIMIT ?",
                     -1, &st, nullptr);
  int i = 0;
  for (auto _ : state) {
    const std::string target = "user" + std::to_string(i % kBigConversations);
    const int64_t boundary = 1'700'000'000'000LL + kBigMessages - (i % 500) * kBigConversations;
    // The text is not copied; target lives until the end of the iteration, after the reset below.
    sqlite3_bind_text(st, 1, target.data(), (int)target.size(), SQLITE_STATIC);
    sqlite3_bind_int(st, 2, 1);
    sqlite3_bind_int64(st, 3, boundary);
    sqlite3_bind_int(st, 4, kPage);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Only the id and the content (zero-based column 6) are fetched, and no message objects are
      // built.
      benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 6));
      ++rows;
    }
    // Without this reset the bind calls of the next iteration would fail with SQLITE_MISUSE.
    sqlite3_reset(st);
    if (rows != kPage) state.SkipWithError("short page");
    ++i;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_StoreHistoryPage_Peer)->Unit(benchmark::kMicrosecond);

void BM_StoreConversationList_Store(benchmark::State& state) {
  MessageStore& store = OpenBigStore();
  for (auto _ : state) {
    auto list = store.GetConversationList({});
    // BigStore writes one conversation row per target, so any size other than 1,000 means the list
    // is wrong.
    if (list.size() != kBigConversations) state.SkipWithError("wrong list");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kBigConversations);
}
BENCHMARK(BM_StoreConversationList_Store)->Unit(benchmark::kMillisecond);

// Reference: the same rows and latest messages read with one bare join.
void BM_StoreConversationList_Peer(benchmark::State& state) {
  // The LEFT JOIN keeps a conversation even if its latest message is absent, and matches at most
  // one message by id, so the row count equals the number of conversations.
  sqlite3* db = OpenRaw(BigStore().db_path(), true);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT c.target_id,c.category_id,c.conversation_title,c.draft_message,"
                     "c.is_top,c.last_time,c.unread_count,c.mention_count,m.content,m.clazz_name,"
                     "m.send_time FROM QXT_CONVERSATION c LEFT JOIN QXT_MESSAGE m ON "
                     "m.id=c.latest_msgid ORDER BY c.is_top DESC,m.send_time DESC",
                     -1, &st, nullptr);
  for (auto _ : state) {
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
      // Zero-based column 8 is m.content, which forces the joined message row to be read too.
      benchmark::DoNotOptimize(sqlite3_column_text(st, 8));
      ++rows;
    }
    sqlite3_reset(st);
    if (rows != kBigConversations) state.SkipWithError("wrong list");
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kBigConversations);
}
BENCHMARK(BM_StoreConversationList_Peer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace VeskIM

// Each goal is keyed by the common start of a _Store and _Peer pair, so renaming a benchmark means
// changing its entry here. The batch and realtime benchmarks have no goal. The result of
// RunWithGoals becomes the exit status.
int main(int argc, char** argv) {
  return bench_goals::RunWithGoals(
      argc, argv, {{"BM_StoreHistoryPage", 2.0}, {"BM_StoreConversationList", 3.0}});
}
