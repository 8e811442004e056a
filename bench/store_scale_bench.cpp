// One user's store at scale (10,000 conversations, 1,000,000 messages): each
// read the application makes, through the store and as bare SQL on the same
// file. The generated file is kept beside the benchmark between runs; every
// run works on a fresh copy of it. The goals are checked at the end: a
// missed goal is printed and the program exits non-zero.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_goals.h"
#include "chatcore/model/content_registry.h"
#include "chatcore/store/message_store.h"
#include "chatcore/store/store_schema.h"
#include "chatcore/store/testing/scale_store.h"

namespace VeskIM {
namespace {

namespace fs = std::filesystem;
using testing::ScaleShape;

constexpr const char* kAppKey = "bench";
constexpr const char* kUser = "me";
// Raised when the generated layout changes, so an old cached file is not used.
constexpr int kLayoutVersion = 2;
// Serves as the page size, the search limit and the least number of messages Boundary leaves
// before its boundary.
constexpr int kPage = 20;

// The generated file, the expected answers and the history boundaries all derive from this one
// shape. The cache name does not include it, so a change to its values also needs a new
// kLayoutVersion, or an old file would be checked against new answers.
const ScaleShape kShape{};

// Path of the database inside a store folder. The cache, the partial build and the work copy all
// go through it, so it has to match where the store creates its file.
fs::path StoreFile(const fs::path& folder) { return folder / kAppKey / kUser / "storage"; }

// The pristine file, generated once and kept under the benchmark's folder.
fs::path CachedStore() {
  // Resolving /proc/self/exe puts the cache beside the program, whatever the current directory is.
  // The name carries both versions, so a change to either leads to a new folder and a new file.
  const fs::path cache =
      fs::read_symlink("/proc/self/exe").parent_path() / "store_scale_cache" /
      ("layout" + std::to_string(kLayoutVersion) + "_schema" + std::to_string(kStoreSchemaVersion));
  // The mere presence of the file counts as complete, which holds because the folder gets this
  // name only after filling has succeeded.
  if (fs::exists(StoreFile(cache))) return cache;
  // Generated under another name and renamed when complete, so an
  // interrupted run never leaves a half-filled file to be reused.
  const fs::path partial = cache.string() + ".partial";
  // Clears what an interrupted run may have left, so the fill starts from an empty folder.
  fs::remove_all(partial);
  fs::create_directories(partial);
  {
    // The store is opened only to create the schema. The inner scope destroys it before
    // FillScaleStore works on the same file.
    MessageStore store;
    if (!store.Open(partial.string() + "/", kAppKey, kUser)) {
      std::fprintf(stderr, "store_scale_bench: cannot create %s\n", partial.c_str());
      // Without a database nothing can be measured, so the program stops here with status 2
      // instead of running benchmarks that would all fail.
      std::exit(2);
    }
  }
  if (!testing::FillScaleStore(StoreFile(partial).string(), kShape)) {
    std::fprintf(stderr, "store_scale_bench: cannot fill %s\n", partial.c_str());
    std::exit(2);
  }
  // Both names share a parent folder, so this is a plain rename within one filesystem and not a
  // copy. It must remain the last step.
  fs::rename(partial, cache);
  return cache;
}

// A fresh copy of the cached file for this run, removed at exit.
class WorkCopy {
 public:
  // Prepares the copy in a fixed order: content types first, because CachedStore may itself open a
  // store, then the cached file, then the temporary folder. On the first run this includes
  // generating the full data set.
  WorkCopy() {
    RegisterContents();
    const fs::path cached = CachedStore();
    std::string tmpl = (fs::temp_directory_path() / "store_scale_XXXXXX").string();
    folder_ = mkdtemp(tmpl.data());
    // Only the parent folders are created; copy_file does not make them itself.
    fs::create_directories(StoreFile(folder_).parent_path());
    fs::copy_file(StoreFile(cached), StoreFile(folder_));
    // The size is taken before any benchmark writes to the copy, so the reported figure is that of
    // the generated file.
    size_bytes_ = static_cast<double>(fs::file_size(StoreFile(folder_)));
  }
  ~WorkCopy() {
    // Members are destroyed only after this body has run, so without the explicit reset the store
    // would still be open while its folder is deleted.
    store_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  std::string folder() const { return folder_.string() + "/"; }
  std::string db_path() const { return StoreFile(folder_).string(); }
  double size_bytes() const { return size_bytes_; }

  // The store opened on the copy, shared by the warm measurements.
  MessageStore& store() {
    // Opened on first use and then kept, so a run limited to the raw benchmarks does not open it.
    if (!store_) {
      store_ = std::make_unique<MessageStore>();
      store_->Open(folder(), kAppKey, kUser);
    }
    return *store_;
  }

 private:
  static void RegisterContents() {
    static bool done = [] {
      ContentRegistry::shared().addBuiltInFactories();
      return true;
    }();
    (void)done;
  }

  fs::path folder_;
  double size_bytes_ = 0;
  std::unique_ptr<MessageStore> store_;
};

// One copy serves the whole process, built at the first call and deleted at exit. Benchmarks that
// write to it, such as clear unread, must put back what they change, because the others check
// their results against the layout.
WorkCopy& Work() {
  static WorkCopy work;
  return work;
}

// A bare connection on the work copy, as the store configures its own.
struct RawDb {
  // SQLITE_OPEN_CREATE is left out, so a wrong path gives an error and not a new empty database.
  // NOMUTEX drops the connection's own lock, so one RawDb must not be used from two threads at
  // once.
  RawDb() {
    sqlite3_open_v2(Work().db_path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                    nullptr);
    // A negative cache_size is in KiB, so this is an 8 MiB page cache. It and synchronous last
    // only as long as the connection and are set on each open.
    sqlite3_exec(db, "PRAGMA cache_size=-8192", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  }
  ~RawDb() {
    // Statements are finalized first; sqlite3_close_v2 would otherwise keep the connection alive
    // until the last of them was gone. Finalizing a null statement does nothing.
    for (auto& [sql, st] : stmts) sqlite3_finalize(st);
    sqlite3_close_v2(db);
  }
  // Returns the statement for this SQL, compiling it on the first request only. RestoreUnread
  // relies on this when it asks for its two statements in each iteration. The caller must reset
  // the statement after use, and must not finalize it.
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt*& st = stmts[sql];
    if (st == nullptr) sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    return st;
  }
  sqlite3* db = nullptr;
  // The key is the pointer, not the text. That works for string literals and constants, whose
  // address does not change; a temporary buffer must not be passed, as its address could later
  // hold different SQL.
  std::map<const char*, sqlite3_stmt*> stmts;
};

// Megabytes here are decimal: 250,000,000 bytes are shown as 250.
void SetSize(benchmark::State& state) { state.counters["db_MB"] = Work().size_bytes() / 1e6; }

// ---- Expected answers, from the layout -------------------------------------------

struct Expected {
  int unread_total = 0;
  std::vector<int> word_hits;  // per conversation
  std::vector<int> unread;     // per conversation
  std::vector<int> mentions;   // per conversation
};

// Walks all message indexes once and counts, per conversation, what the layout says must be found.
// The benchmarks compare against these numbers and not against another query, so the same mistake
// in the store and in the bare SQL would still show.
const Expected& Expect() {
  static const Expected e = [] {
    Expected x;
    x.word_hits.assign(kShape.conversations, 0);
    x.unread.assign(kShape.conversations, 0);
    x.mentions.assign(kShape.conversations, 0);
    for (int64_t i = 0; i < kShape.messages; ++i) {
      const int k = kShape.ConversationOf(i);
      if (ScaleShape::HasWord(i)) ++x.word_hits[k];
      // The comma expression raises the conversation's count and the overall total together, so
      // the total stays equal to the sum of the per-conversation counts.
      if (kShape.Unread(i)) ++x.unread[k], ++x.unread_total;
      if (kShape.Mentions(i)) ++x.mentions[k];
    }
    return x;
  }();
  return e;
}

// Big conversation number n (0 to 99), and a history boundary inside it.
int Big(int64_t n) { return static_cast<int>(n % kShape.big_conversations); }
// Picks a message of big conversation k whose time serves as the page boundary. With 1,000,000
// messages and 100 big conversations, per is 5,000 and j runs from 20 to 4,999. For n = 150, k is
// 50, j is 20 + 5,550 % 4,980 = 590, and the message index is 2 * (50 + 59,000) = 118,100.
int64_t Boundary(int k, int64_t n) {
  const int64_t per = kShape.messages / 2 / kShape.big_conversations;
  // Starting j at kPage leaves at least 20 earlier messages in the conversation, so a full page
  // exists for any n. The modulus keeps j below per.
  const int64_t j = kPage + (n * 37) % (per - kPage);
  return ScaleShape::SendTime(2 * (k + kShape.big_conversations * j));
}

// ---- Conversation list ------------------------------------------------------------

constexpr const char* kBareList =
    "SELECT c.target_id,c.category_id,c.conversation_title,c.draft_message,c.is_top,c.last_time,"
    "c.unread_count,c.mention_count,m.content,m.clazz_name,m.send_time FROM QXT_CONVERSATION c "
    "LEFT JOIN QXT_MESSAGE m ON m.id=c.latest_msgid ORDER BY c.is_top DESC,m.send_time DESC";

// Reads the whole list and returns the number of rows. It is shared by the warm and the cold raw
// benchmarks: on a fresh RawDb the first call also compiles the statement, later calls reuse it.
int BareList(RawDb& raw) {
  sqlite3_stmt* st = raw.Prepare(kBareList);
  int rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
    // Reading m.content (zero-based column 8) makes the joined message row part of the measured
    // work.
    benchmark::DoNotOptimize(sqlite3_column_text(st, 8));
    ++rows;
  }
  sqlite3_reset(st);
  return rows;
}

void BM_ScaleConversationList_Store(benchmark::State& state) {
  // Uses the shared, already open store; the cold start benchmark covers the cost of opening.
  MessageStore& store = Work().store();
  for (auto _ : state) {
    auto list = store.GetConversationList({});
    if (static_cast<int>(list.size()) != kShape.conversations) state.SkipWithError("wrong list");
    benchmark::DoNotOptimize(list);
  }
  SetSize(state);
}
BENCHMARK(BM_ScaleConversationList_Store)->Unit(benchmark::kMillisecond);

void BM_ScaleConversationList_Peer(benchmark::State& state) {
  // The connection is opened before the loop, so only the query is timed.
  RawDb raw;
  for (auto _ : state) {
    if (BareList(raw) != kShape.conversations) state.SkipWithError("wrong list");
  }
}
BENCHMARK(BM_ScaleConversationList_Peer)->Unit(benchmark::kMillisecond);

// ---- Unread total ----------------------------------------------------------------

void BM_ScaleUnreadTotal_Store(benchmark::State& state) {
  MessageStore& store = Work().store();
  for (auto _ : state) {
    // The expected total counts unread messages in all conversations, so this check holds only
    // while the conversations with unread messages are of type 1 or 3.
    if (store.GetUnreadCountByTypes({1, 3}) != Expect().unread_total) {
      state.SkipWithError("wrong total");
    }
  }
}
BENCHMARK(BM_ScaleUnreadTotal_Store)->Unit(benchmark::kMicrosecond);

void BM_ScaleUnreadTotal_Peer(benchmark::State& state) {
  RawDb raw;
  // Sums the counts kept on the conversation rows, without visiting messages. IFNULL turns the
  // NULL that SUM gives for no rows into 0.
  sqlite3_stmt* st = raw.Prepare(
      "SELECT IFNULL(SUM(unread_count),0) FROM QXT_CONVERSATION WHERE category_id IN(1,3)");
  for (auto _ : state) {
    // An aggregate without GROUP BY returns exactly one row, so a single step is enough. The value
    // has to be read before the reset, which discards the row.
    sqlite3_step(st);
    const int total = sqlite3_column_int(st, 0);
    sqlite3_reset(st);
    if (total != Expect().unread_total) state.SkipWithError("wrong total");
  }
}
BENCHMARK(BM_ScaleUnreadTotal_Peer)->Unit(benchmark::kMicrosecond);

// ---- History page ------------------------------------------------------------------

void BM_ScaleHistoryPage_Store(benchmark::State& state) {
  MessageStore& store = Work().store();
  int64_t n = 0;
  for (auto _ : state) {
    // n selects both the conversation and the depth of the page, so successive iterations move to
    // another conversation instead of reading the same page again.
    const int k = Big(n);
    auto page = store.GetHistory(ScaleShape::Target(k), ScaleShape::Type(k), Boundary(k, n), kPage,
                                 {}, true);
    if (page.size() != kPage) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
    ++n;
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_ScaleHistoryPage_Store)->Unit(benchmark::kMicrosecond);

void BM_ScaleHistoryPage_Peer(benchmark::State& state) {
  RawDb raw;
  // Prepared once; the loop then uses the same k and Boundary sequence as the store benchmark, so
  // both sides read the same pages.
  sqlite3_stmt* st = raw.Prepare(
      "SELECT id,message_direction,read_status,receive_time,send_time,clazz_name,content,"
      "send_status,sender_id,extra_content,extra_column5,extra_column4,delete_time FROM "
      "QXT_MESSAGE WHERE target_id=? AND category_id=? AND send_time<? ORDER BY send_time DESC "
      "LIMIT ?");
  int64_t n = 0;
  for (auto _ : state) {
    const int k = Big(n);
    const std::string target = ScaleShape::Target(k);
    // Bound without a copy; target outlives the reset at the end of the iteration.
    sqlite3_bind_text(st, 1, target.data(), static_cast<int>(target.size()), SQLITE_STATIC);
    sqlite3_bind_int(st, 2, ScaleShape::Type(k));
    sqlite3_bind_int64(st, 3, Boundary(k, n));
    sqlite3_bind_int(st, 4, kPage);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 6));
      ++rows;
    }
    sqlite3_reset(st);
    if (rows != kPage) state.SkipWithError("short page");
    ++n;
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_ScaleHistoryPage_Peer)->Unit(benchmark::kMicrosecond);

// ---- Search by content in a conversation ---------------------------------------------

void BM_ScaleSearch_Store(benchmark::State& state) {
  MessageStore& store = Work().store();
  int64_t n = 0;
  for (auto _ : state) {
    const int k = Big(n);
    auto hits = store.SearchMessages(ScaleShape::Target(k), ScaleShape::Type(k), ScaleShape::kWord,
                                     0, kPage);
    // The search is limited to one page, so the expected count is capped as well: a conversation
    // with 7 matching messages must return 7, one with 300 must return 20.
    if (static_cast<int>(hits.size()) != std::min(kPage, Expect().word_hits[k])) {
      state.SkipWithError("wrong hits");
    }
    benchmark::DoNotOptimize(hits);
    ++n;
  }
}
BENCHMARK(BM_ScaleSearch_Store)->Unit(benchmark::kMicrosecond);

void BM_ScaleSearch_Peer(benchmark::State& state) {
  RawDb raw;
  // Rows are limited to one conversation and come newest first. A conversation with few matches
  // can make the query look at all its messages before it ends.
  sqlite3_stmt* st = raw.Prepare(
      "SELECT id,message_direction,read_status,receive_time,send_time,clazz_name,content,"
      "send_status,sender_id,extra_content,extra_column5,extra_column4,delete_time FROM "
      "QXT_MESSAGE WHERE target_id=? AND category_id=? AND extra_column6 LIKE ? ORDER BY "
      "send_time DESC LIMIT ?");
  // The percent signs match the word anywhere in the text; the leading one rules out an index
  // range search on that column. The string is built before the loop and outlives each use of the
  // bound pointer.
  const std::string pattern = std::string("%") + ScaleShape::kWord + "%";
  int64_t n = 0;
  for (auto _ : state) {
    const int k = Big(n);
    const std::string target = ScaleShape::Target(k);
    sqlite3_bind_text(st, 1, target.data(), static_cast<int>(target.size()), SQLITE_STATIC);
    sqlite3_bind_int(st, 2, ScaleShape::Type(k));
    sqlite3_bind_text(st, 3, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
    sqlite3_bind_int(st, 4, kPage);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(st, 6));
      ++rows;
    }
    sqlite3_reset(st);
    if (rows != std::min(kPage, Expect().word_hits[k])) state.SkipWithError("wrong hits");
    ++n;
  }
}
BENCHMARK(BM_ScaleSearch_Peer)->Unit(benchmark::kMicrosecond);

// ---- Clear unread ------------------------------------------------------------------

// Puts conversation k's unread messages, counts and read mark back as the
// layout has them (outside the timed part).
void RestoreUnread(RawDb& raw, int k) {
  // Ids start one above the layout's message index, hence id-1. Every 97th index gets the mention
  // flag: id 98 gives 97 % 97 = 0 and is flagged, id 99 is not. This must agree with
  // kShape.Mentions, from which the mention count bound below is computed.
  sqlite3_stmt* msg = raw.Prepare(
      "UPDATE QXT_MESSAGE SET read_status=0,extra_column1=0,extra_column3=((id-1)%97=0) WHERE "
      "target_id=? AND category_id=? AND send_time>? AND message_direction=1");
  sqlite3_stmt* conv = raw.Prepare(
      "UPDATE QXT_CONVERSATION SET unread_count=?,mention_count=?,read_time=? WHERE target_id=? "
      "AND category_id=?");
  const std::string target = ScaleShape::Target(k);
  // One transaction makes the message flags and the conversation counts change together and needs
  // only one commit.
  sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_bind_text(msg, 1, target.data(), static_cast<int>(target.size()), SQLITE_STATIC);
  sqlite3_bind_int(msg, 2, ScaleShape::Type(k));
  sqlite3_bind_int64(msg, 3, kShape.ReadTime());
  sqlite3_step(msg);
  sqlite3_reset(msg);
  sqlite3_bind_int(conv, 1, Expect().unread[k]);
  sqlite3_bind_int(conv, 2, Expect().mentions[k]);
  // The read mark must go back too. Clearing looks only at messages later than the mark, so a mark
  // left at the newest message would give the next round nothing to do.
  sqlite3_bind_int64(conv, 3, kShape.ReadTime());
  sqlite3_bind_text(conv, 4, target.data(), static_cast<int>(target.size()), SQLITE_STATIC);
  sqlite3_bind_int(conv, 5, ScaleShape::Type(k));
  sqlite3_step(conv);
  sqlite3_reset(conv);
  sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
}

// Two connections work on the same file in turn: the raw one restores the unread state and
// commits, then the store clears it. The restore must be committed first, since SQLite allows one
// writer at a time.
void BM_ScaleClearUnread_Store(benchmark::State& state) {
  MessageStore& store = Work().store();
  RawDb raw;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int k = Big(n++);
    RestoreUnread(raw, k);
    state.ResumeTiming();
    store.ClearUnread(ScaleShape::Target(k), ScaleShape::Type(k));
    state.PauseTiming();
    // Checked with the timer stopped, so the extra query does not count towards the clearing.
    if (store.GetUnreadCount(ScaleShape::Target(k), ScaleShape::Type(k)) != 0) {
      state.SkipWithError("still unread");
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ScaleClearUnread_Store)->Unit(benchmark::kMicrosecond);

// The same statements the store runs, bare, in one transaction.
void BM_ScaleClearUnread_Peer(benchmark::State& state) {
  RawDb raw;
  sqlite3_stmt* read_time =
      raw.Prepare("SELECT read_time FROM QXT_CONVERSATION WHERE target_id=? AND category_id=?");
  // Touches only received messages after the old read mark that are not yet flagged. The CASE
  // changes a read_status of 0 to 1 and keeps other values as they are.
  sqlite3_stmt* mark = raw.Prepare(
      "UPDATE QXT_MESSAGE SET read_status=(case read_status when 0 then 1 else read_status "
      "end),extra_column1=1,extra_column3=0 WHERE target_id=? AND category_id=? AND send_time>? "
      "AND extra_column1=0 AND message_direction=1");
  // Finds the time of the newest received message, which becomes the candidate for the new read
  // mark.
  sqlite3_stmt* newest = raw.Prepare(
      "SELECT send_time FROM QXT_MESSAGE WHERE target_id=? AND category_id=? AND "
      "message_direction=1 ORDER BY send_time DESC LIMIT 1");
  sqlite3_stmt* counts = raw.Prepare(
      "UPDATE QXT_CONVERSATION SET unread_count=0,mention_count=0,read_time=? WHERE target_id=? "
      "AND category_id=?");
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int k = Big(n++);
    RestoreUnread(raw, k);
    const std::string target = ScaleShape::Target(k);
    const int type = ScaleShape::Type(k);
    state.ResumeTiming();
    // The reads and both updates share one transaction, so the counts cannot be committed without
    // the message flags.
    sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
    // These three statements all take the target and the type as their first two parameters; the
    // further parameter of mark is bound once the old read mark is known.
    for (sqlite3_stmt* st : {read_time, mark, newest}) {
      sqlite3_bind_text(st, 1, target.data(), static_cast<int>(target.size()), SQLITE_STATIC);
      sqlite3_bind_int(st, 2, type);
    }
    sqlite3_step(read_time);
    // The value is copied out before the reset, because a reset statement no longer has a current
    // row.
    const int64_t old_mark = sqlite3_column_int64(read_time, 0);
    sqlite3_reset(read_time);
    sqlite3_bind_int64(mark, 3, old_mark);
    sqlite3_step(mark);
    sqlite3_reset(mark);
    sqlite3_step(newest);
    const int64_t newest_time = sqlite3_column_int64(newest, 0);
    sqlite3_reset(newest);
    // The larger value keeps the read mark from moving backwards: an old mark of 500 with a newest
    // message at 400 stays 500, while a newest message at 900 moves it to 900.
    sqlite3_bind_int64(counts, 1, std::max(old_mark, newest_time));
    sqlite3_bind_text(counts, 2, target.data(), static_cast<int>(target.size()), SQLITE_STATIC);
    sqlite3_bind_int(counts, 3, type);
    sqlite3_step(counts);
    sqlite3_reset(counts);
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  }
}
BENCHMARK(BM_ScaleClearUnread_Peer)->Unit(benchmark::kMicrosecond);

// ---- Cold start: open and the first list ---------------------------------------------

void BM_ScaleColdStart_Store(benchmark::State& state) {
  // Builds the work copy before timing starts; otherwise the first iteration would include
  // copying, or even generating, the file.
  Work();
  for (auto _ : state) {
    // Each iteration opens a new store, so opening and the first list are measured together. Only
    // the store is new: nothing here empties the operating system's file cache.
    auto store = std::make_unique<MessageStore>();
    if (!store->Open(Work().folder(), kAppKey, kUser)) state.SkipWithError("open failed");
    auto list = store->GetConversationList({});
    if (static_cast<int>(list.size()) != kShape.conversations) state.SkipWithError("wrong list");
    // Freeing the list and closing the store are kept out of the timing, and the store is gone
    // before the next iteration opens another.
    state.PauseTiming();
    list.clear();
    store.reset();
    state.ResumeTiming();
  }
  SetSize(state);
}
BENCHMARK(BM_ScaleColdStart_Store)->Unit(benchmark::kMillisecond);

void BM_ScaleColdStart_Peer(benchmark::State& state) {
  Work();
  for (auto _ : state) {
    auto raw = std::make_unique<RawDb>();
    if (BareList(*raw) != kShape.conversations) state.SkipWithError("wrong list");
    state.PauseTiming();
    raw.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ScaleColdStart_Peer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace VeskIM

// The keys are the shared beginnings of the _Store and _Peer names and must follow any renaming.
// Unread total, clear unread and cold start are measured but have no goal in this list.
int main(int argc, char** argv) {
  return bench_goals::RunWithGoals(
      argc, argv,
      {{"BM_ScaleConversationList", 3.0}, {"BM_ScaleHistoryPage", 2.0}, {"BM_ScaleSearch", 2.0}});
}
