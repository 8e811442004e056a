/*
 * Numbers and stamps messages, keeps them in one deque, optionally backed by SQLite, and cuts
 * pages out of per-user and per-conversation lists. The UID map and all lists hold pointers into
 * that deque, so a kept record may never be moved or erased. Add writes to the file first and only
 * then calls Keep; Open feeds stored rows through the same Keep. Neither fills the inboxes or
 * histories: the caller does that with FileForUser and FileForConversation, also for messages
 * loaded by Open. It must file in time order, because Pull and History find their marks by binary
 * search.
 */
#include "tools/imserver/message_log.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

#include "chatcore/platform/os_time.h"
#include "chatcore/store/wal_write_combiner.h"

namespace imserver {

namespace {

// The service is the file's only user: holding its lock for good spares two
// lock calls a side of every insert, and a second service started on the
// same file is refused instead of numbering messages over the first's.
constexpr char kSchema[] =
    "PRAGMA locking_mode=EXCLUSIVE;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS messages ("
    " seq INTEGER PRIMARY KEY, uid TEXT NOT NULL UNIQUE, time INTEGER NOT NULL,"
    " sender TEXT NOT NULL, type INTEGER NOT NULL, target TEXT NOT NULL,"
    " classname TEXT NOT NULL, content TEXT NOT NULL, flags INTEGER NOT NULL);";
// Add binds these nine values by position, so a change in the column order must be made there too.
constexpr char kInsert[] =
    "INSERT INTO messages (seq, uid, time, sender, type, target, classname, content, flags)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);";
// Open reads the columns by index. The order by seq matters: Add takes the next number from the
// last record loaded.
constexpr char kSelectAll[] =
    "SELECT seq, uid, time, sender, type, target, classname, content, flags FROM messages"
    " ORDER BY seq;";

// Four groups of four: the prefix and sequence number make it unique, the
// random part unguessable across restarts of an empty service.
constexpr char kKeptUidPrefix = 'K';
// Kept and passing messages are counted separately, both from 1; the prefix keeps their UIDs apart
// when the numbers coincide.
constexpr char kTransientUidPrefix = 'T';
// The number fills 28 bits of hex digits: seq 70000 is 0x11170, which gives "K001-1170-" and then
// eight random digits. That makes 19 characters and the terminator, within the 24 of the buffer.
std::string MakeUid(std::int64_t seq, char prefix) {
  unsigned char r[4] = {};
  RAND_bytes(r, sizeof r);
  char out[24];
  std::snprintf(out, sizeof out, "%c%03llX-%04llX-%02X%02X-%02X%02X", prefix,
                static_cast<unsigned long long>((seq >> 16) & 0xFFF),
                static_cast<unsigned long long>(seq & 0xFFFF), r[0], r[1], r[2], r[3]);
  return out;
}

// Takes the length from SQLite, so text with a zero byte inside comes back whole; a NULL column
// becomes an empty string.
std::string Text(sqlite3_stmt* st, int col) {
  const unsigned char* t = sqlite3_column_text(st, col);
  return t ? std::string(reinterpret_cast<const char*>(t),
                         static_cast<std::size_t>(sqlite3_column_bytes(st, col)))
           : std::string();
}

// Two comparators because the standard searches pass their arguments in opposite order:
// lower_bound gives element then value, upper_bound value then element.
bool ByTime(const StoredMessage* m, std::int64_t t) { return m->time_ms < t; }
bool TimeBefore(std::int64_t t, const StoredMessage* m) { return t < m->time_ms; }

}  // namespace

// The statement goes first, since sqlite3_close refuses a connection that still has one. Both
// calls accept the null of a log that was never opened.
MessageLog::~MessageLog() {
  sqlite3_finalize(insert_);
  sqlite3_close(db_);
}

bool MessageLog::Open(const std::string& path, std::string* error) {
  // Each insert's log frames leave in one write (see the store's combiner).
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      VeskIM::StoreVfsName()) != SQLITE_OK ||
      sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, kInsert, -1, &insert_, nullptr) != SQLITE_OK) {
    *error = "cannot use " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    // A failed open usually still leaves a handle that must be closed, and its error text had to
    // be read before that. The null afterwards makes persistent() false.
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, kSelectAll, -1, &st, nullptr) != SQLITE_OK) {
    *error = "cannot read " + path + ": " + sqlite3_errmsg(db_);
    return false;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    StoredMessage m;
    m.seq = sqlite3_column_int64(st, 0);
    m.uid = Text(st, 1);
    m.time_ms = sqlite3_column_int64(st, 2);
    m.sender = Text(st, 3);
    m.type = sqlite3_column_int(st, 4);
    m.target = Text(st, 5);
    m.classname = Text(st, 6);
    m.content = Text(st, 7);
    m.flags = sqlite3_column_int64(st, 8);
    // Keep and not Add, because the rows already carry their number, UID and time.
    Keep(std::move(m));
  }
  sqlite3_finalize(st);
  return true;
}

// The map key must view the string inside the deque, not the one in the parameter, which is gone
// after the call. Raising last_time_ms_ here lets the clock continue after the newest loaded
// message.
void MessageLog::Keep(StoredMessage m) {
  last_time_ms_ = std::max(last_time_ms_, m.time_ms);
  messages_.push_back(std::move(m));
  const StoredMessage& kept = messages_.back();
  by_uid_[std::string_view(kept.uid)] = &kept;
}

// Wall time, unless that would not move forward. With 1000 as the last time, a clock at 1000 or
// set back to 990 gives 1001, and one at 1500 gives 1500.
std::int64_t MessageLog::NextTime() {
  last_time_ms_ = std::max<std::int64_t>(VeskCloud::os::WallMs(), last_time_ms_ + 1);
  return last_time_ms_;
}

// The message stays out of the deque and the UID map, so FindUid will not find it, but it uses up
// a time on the shared clock.
StoredMessage MessageLog::Stamp(StoredMessage m) {
  m.seq = 0;
  m.uid = MakeUid(++transient_seq_, kTransientUidPrefix);
  m.time_ms = NextTime();
  return m;
}

const StoredMessage* MessageLog::Add(StoredMessage m) {
  // Derived from the last kept record, so numbering goes on after a reload, and a message the file
  // refused leaves no gap.
  m.seq = messages_.empty() ? 1 : messages_.back().seq + 1;
  m.uid = MakeUid(m.seq, kKeptUidPrefix);
  m.time_ms = NextTime();
  if (db_) {
    sqlite3_reset(insert_);
    sqlite3_bind_int64(insert_, 1, m.seq);
    // SQLITE_STATIC means SQLite does not copy the text: the strings of m must stay untouched
    // until the step is done and the bindings are cleared. Only after that may m be moved into
    // Keep.
    sqlite3_bind_text(insert_, 2, m.uid.data(), static_cast<int>(m.uid.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 3, m.time_ms);
    sqlite3_bind_text(insert_, 4, m.sender.data(), static_cast<int>(m.sender.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int(insert_, 5, m.type);
    sqlite3_bind_text(insert_, 6, m.target.data(), static_cast<int>(m.target.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert_, 7, m.classname.data(), static_cast<int>(m.classname.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert_, 8, m.content.data(), static_cast<int>(m.content.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 9, m.flags);
    const int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    if (rc != SQLITE_DONE) {
      std::fprintf(stderr, "imserver: message not kept: %s\n", sqlite3_errmsg(db_));
      return nullptr;
    }
  }
  Keep(std::move(m));
  return &messages_.back();
}

const StoredMessage* MessageLog::FindUid(const std::string& uid) const {
  auto it = by_uid_.find(std::string_view(uid));
  return it == by_uid_.end() ? nullptr : it->second;
}

// Stores a pointer, so m must be the record returned by Add and not a copy or a stamped message. A
// user who writes to himself can have it in both lists.
void MessageLog::FileForUser(const std::string& user, const StoredMessage& m, bool sent) {
  Inbox& in = inboxes_[user];
  (sent ? in.sent : in.received).push_back(&m);
}

Page MessageLog::Pull(const std::string& user, std::int64_t received_after, std::int64_t sent_after,
                      std::size_t limit) const {
  Page page;
  auto it = inboxes_.find(user);
  if (it == inboxes_.end()) return page;
  const Inbox& in = it->second;
  // Both lists are in time order: a merge from the two marks.
  auto r = std::upper_bound(in.received.begin(), in.received.end(), received_after, TimeBefore);
  // upper_bound leaves out the message at the mark itself, so a reader can pass the time of the
  // last one he has.
  auto s = std::upper_bound(in.sent.begin(), in.sent.end(), sent_after, TimeBefore);
  while (page.entries.size() < limit && (r != in.received.end() || s != in.sent.end())) {
    // Takes the older of the two heads. With m0, m2, m4 sent and m1, m3 received, a limit of 2
    // gives m0 and m1.
    const bool take_sent =
        r == in.received.end() || (s != in.sent.end() && (*s)->time_ms < (*r)->time_ms);
    if (take_sent)
      page.entries.push_back({*s++, true});
    else
      page.entries.push_back({*r++, false});
  }
  // Judged by what is left, not by the page being short: a page that takes exactly the rest is
  // already the last.
  page.last = r == in.received.end() && s == in.sent.end();
  return page;
}

void MessageLog::FileForConversation(const std::string& key, const StoredMessage& m) {
  conversations_[key].push_back(&m);
}

Page MessageLog::History(const std::string& key, std::int64_t time_ms, bool newer,
                         std::size_t limit, std::int64_t floor_ms) const {
  Page page;
  auto it = conversations_.find(key);
  if (it == conversations_.end()) return page;
  const auto& list = it->second;
  // Everything at or before the floor is gone for this reader.
  auto first = std::upper_bound(list.begin(), list.end(), floor_ms, TimeBefore);
  if (newer) {
    // The search begins above the floor, so a mark below the floor cannot bring cleaned messages
    // back.
    auto from = std::upper_bound(first, list.end(), time_ms, TimeBefore);
    // The sent flag is false in every history entry, whoever wrote the message, as History is not
    // told who reads.
    for (; from != list.end() && page.entries.size() < limit; ++from)
      page.entries.push_back({*from, false});
    page.last = from == list.end();
  } else {
    // Walks backwards from the first message not older than time_ms, which is itself left out. A
    // time at or below the floor gives end == first: an empty page, marked last.
    auto end = time_ms <= 0 ? list.end() : std::lower_bound(first, list.end(), time_ms, ByTime);
    while (end != first && page.entries.size() < limit) page.entries.push_back({*--end, false});
    page.last = end == first;
  }
  return page;
}

}  // namespace imserver
