/*
 * Runs SQL on one SQLite connection through guards that own both a prepared statement and the
 * connection's recursive lock. Prepare takes the lock, finds or compiles the statement and moves
 * both into a Stmt; the caller binds parameters in order, steps and reads columns. When the guard
 * ends, Release resets a cached statement for reuse or finalizes a one-off, still under the lock.
 * Other threads therefore wait for as long as a guard lives, while the same thread may nest
 * further calls.
 */
#include "chatcore/store/sqlite_db.h"

#include "chatcore/store/store_log.h"
#include "chatcore/store/wal_write_combiner.h"

namespace VeskIM {

Stmt::Stmt(SqliteDb* db, sqlite3_stmt* stmt, bool* in_use,
           std::unique_lock<std::recursive_mutex> lock)
    : db_(db), stmt_(stmt), in_use_(in_use), lock_(std::move(lock)) {}

// Nulling the source's statement keeps its destructor from releasing the same statement a second
// time.
Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_),
      stmt_(other.stmt_),
      in_use_(other.in_use_),
      next_param_(other.next_param_),
      bound_refs_(other.bound_refs_),
      lock_(std::move(other.lock_)) {
  other.stmt_ = nullptr;
}

Stmt::~Stmt() {
  if (stmt_ != nullptr) db_->Release(stmt_, in_use_, bound_refs_);
}

Stmt& Stmt::Bind(int64_t value) {
  if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, next_param_, value);
  // The position advances even without a statement, so chained binds after a failed Prepare do
  // nothing harmful and need no check.
  ++next_param_;
  return *this;
}

// SQLite keeps a pointer into text, so the string must stay alive and unchanged until this guard
// ends.
Stmt& Stmt::BindRef(const std::string& text) {
  if (stmt_ != nullptr) {
    sqlite3_bind_text(stmt_, next_param_, text.data(), static_cast<int>(text.size()),
                      SQLITE_STATIC);
    bound_refs_ = true;
  }
  ++next_param_;
  return *this;
}

Stmt& Stmt::Bind(std::string_view text) {
  if (stmt_ != nullptr) {
    sqlite3_bind_text(stmt_, next_param_, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
  ++next_param_;
  return *this;
}

int Stmt::Step() {
  if (stmt_ == nullptr) return SQLITE_MISUSE;
  int rc = sqlite3_step(stmt_);
  // SQLITE_ROW is 100 and SQLITE_DONE is 101, so neither normal outcome is logged, while
  // SQLITE_BUSY (5) is.
  if (rc < SQLITE_ROW) {
    StoreLog("P-more-C;;;step;;;%d;;;%s", rc, sqlite3_errmsg(db_->handle()));
  }
  return rc;
}

std::string Stmt::Text(int column) const {
  // Fetch the text before the byte count: this call may convert the value to UTF-8, which changes
  // its length. NULL and empty text both come back as an empty string.
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int32_t Stmt::Int(int column) const { return sqlite3_column_int(stmt_, column); }
int64_t Stmt::Int64(int column) const { return sqlite3_column_int64(stmt_, column); }
// Ask before Text or Int reads the same column, because SQLite leaves the type undefined after a
// conversion.
bool Stmt::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

SqliteDb::~SqliteDb() { Close(); }

int SqliteDb::Open(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Close();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           StoreVfsName());
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must still be closed.
    sqlite3_close(db);
    return rc;
  }
  db_ = db;
  return SQLITE_OK;
}

// End this thread's cached guards first: the recursive lock does not stop it here, and their
// statements are finalized below.
void SqliteDb::Close() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (db_ == nullptr) return;
  for (auto& [sql, entry] : cache_) {
    int rc = sqlite3_finalize(entry.stmt);
    if (rc != SQLITE_OK) {
      StoreLog("P-more-C;;;finalize;;;%d;;;%s", rc, sqlite3_errmsg(db_));
    }
  }
  cache_.clear();
  for (auto& [sql, entry] : static_cache_) sqlite3_finalize(entry.stmt);
  static_cache_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool SqliteDb::IsOpen() const {
  std::lock_guard<std::recursive_mutex> lock(const_cast<std::recursive_mutex&>(mu_));
  return db_ != nullptr;
}

Stmt SqliteDb::Prepare(std::string_view sql, bool cache) {
  std::unique_lock<std::recursive_mutex> lock(mu_);
  if (db_ == nullptr) {
    StoreLog("P-more-C;;;prepare_db;;;%d;;;%s", -1, "db not open");
    return Stmt(this, nullptr, nullptr, std::move(lock));
  }
  Cached* slot = nullptr;
  if (cache) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
      if (!it->second.in_use) {
        it->second.in_use = true;
        return Stmt(this, it->second.stmt, &it->second.in_use, std::move(lock));
      }
      // Busy in an enclosing operation on this thread: use a one-off copy.
    } else {
      // Guards keep a pointer to the entry's in_use flag, so the map must not move entries when it
      // grows.
      slot = &cache_[std::string(sql)];
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    StoreLog("P-more-C;;;prepare_db;;;%d;;;%s", rc, sqlite3_errmsg(db_));
    sqlite3_finalize(stmt);
    // Drop the reserved entry, or the next call with this text would find it idle and return its
    // null statement.
    if (slot != nullptr) cache_.erase(cache_.find(sql));
    return Stmt(this, nullptr, nullptr, std::move(lock));
  }
  if (slot != nullptr) {
    slot->stmt = stmt;
    slot->in_use = true;
    return Stmt(this, stmt, &slot->in_use, std::move(lock));
  }
  return Stmt(this, stmt, nullptr, std::move(lock));
}

Stmt SqliteDb::Prepare(const char* static_sql) {
  std::unique_lock<std::recursive_mutex> lock(mu_);
  if (db_ != nullptr) {
    auto it = static_cache_.find(static_sql);
    if (it != static_cache_.end() && !it->second.in_use) {
      it->second.in_use = true;
      return Stmt(this, it->second.stmt, &it->second.in_use, std::move(lock));
    }
    if (it == static_cache_.end()) {
      sqlite3_stmt* stmt = nullptr;
      // The entry is added only after compiling succeeds, so a failure leaves nothing to erase.
      if (sqlite3_prepare_v2(db_, static_sql, -1, &stmt, nullptr) == SQLITE_OK) {
        Cached& slot = static_cache_[static_sql];
        slot.stmt = stmt;
        slot.in_use = true;
        return Stmt(this, stmt, &slot.in_use, std::move(lock));
      }
      sqlite3_finalize(stmt);
    }
  }
  // Closed, busy in an enclosing operation, or failing: the general path
  // logs and makes a one-off statement.
  lock.unlock();
  return Prepare(std::string_view(static_sql), /*cache=*/false);
}

void SqliteDb::Release(sqlite3_stmt* stmt, bool* in_use, bool bound_refs) {
  // Called with mu_ held by the guard that is ending.
  if (in_use != nullptr) {
    // Reset reports the last step's error again, so one failed step can log twice.
    int rc = sqlite3_reset(stmt);
    if (rc != SQLITE_OK) StoreLog("P-more-C;;;reset;;;%d;;;%s", rc, sqlite3_errmsg(db_));
    // Copied bindings are kept (every use binds every parameter again);
    // borrowed texts are dropped before their owners can go away.
    if (bound_refs) sqlite3_clear_bindings(stmt);
    *in_use = false;
    return;
  }
  int rc = sqlite3_finalize(stmt);
  if (rc != SQLITE_OK) StoreLog("P-more-C;;;finalize;;;%d;;;%s", rc, sqlite3_errmsg(db_));
}

// Steps once: a first row counts as success and later rows are never visited. Only the first
// statement in sql runs.
bool SqliteDb::Exec(std::string_view sql, bool cache) {
  Stmt st = Prepare(sql, cache);
  if (!st.ok()) return false;
  int rc = st.Step();
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

// Autocommit is also off inside an outermost SAVEPOINT, so a second Savepoint created within a
// first sees true here and becomes nested.
bool SqliteDb::InTransaction() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

// The value belongs to the connection, so keep the insert's guard alive until this call, or
// another thread's insert may replace it.
int64_t SqliteDb::LastInsertRowid() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

// An UPDATE that matches no row gives 0, but a SELECT leaves the previous count in place.
int SqliteDb::Changes() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return db_ ? sqlite3_changes(db_) : 0;
}

// The name comparison is case-sensitive, and views do not count.
bool SqliteDb::TableExists(const char* name) {
  Stmt st = Prepare("SELECT name FROM sqlite_master WHERE type='table' AND name=?");
  st.Bind(name);
  return st.StepRow();
}

}  // namespace VeskIM
