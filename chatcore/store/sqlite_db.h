// One SQLite connection with its statement cache and the recursive statement
// lock. Every statement is prepared, bound, stepped and reset while a `Stmt`
// guard holds that lock; statements whose text is fixed are prepared once and
// reused, reset and cleared by the guard when it goes out of scope.
//
// Thread use: any thread; the lock serialises statements. A `Stmt` must not
// outlive its `SqliteDb` or a `Close`.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace VeskIM {

class SqliteDb;

// Scope guard around one prepared statement. Bind with `Bind*` (1-based,
// in order through `Bind`), then `Step`. Failures are logged with the
// store's "P-more-C" lines and leave `ok()` false.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  bool ok() const { return stmt_ != nullptr; }

  // Binds the next parameter (in order of the "?" marks).
  Stmt& Bind(int64_t value);
  Stmt& Bind(int value) { return Bind(static_cast<int64_t>(value)); }
  Stmt& Bind(std::string_view text);
  Stmt& Bind(const char* text) { return Bind(std::string_view(text)); }
  Stmt& Bind(const std::string& text) { return Bind(std::string_view(text)); }
  // Binds without copying. REQUIRES: `text` stays alive and unchanged until
  // this guard ends (a caller's argument or a field it owns, never a
  // temporary: those are refused at compile time). The hot save path uses it
  // to spare SQLite a copy of every text.
  Stmt& BindRef(const std::string& text);
  Stmt& BindRef(std::string&&) = delete;

  // One step: SQLITE_ROW, SQLITE_DONE or an error code (logged). A statement
  // that failed to prepare returns SQLITE_MISUSE without logging again.
  int Step();
  bool StepRow() { return Step() == SQLITE_ROW; }
  // True when the statement ran to completion (writes).
  bool Run() { return Step() == SQLITE_DONE; }

  std::string Text(int column) const;
  int32_t Int(int column) const;
  int64_t Int64(int column) const;
  bool IsNull(int column) const;

 private:
  friend class SqliteDb;
  // `in_use` is the cache entry's busy flag, or null for a one-off statement.
  Stmt(SqliteDb* db, sqlite3_stmt* stmt, bool* in_use, std::unique_lock<std::recursive_mutex> lock);

  SqliteDb* db_;
  sqlite3_stmt* stmt_;
  bool* in_use_;
  int next_param_ = 1;
  bool bound_refs_ = false;  // a BindRef pointer must not outlive the guard
  std::unique_lock<std::recursive_mutex> lock_;
};

class SqliteDb {
 public:
  SqliteDb() = default;
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Opens (creating) the file. Returns SQLite's code (SQLITE_OK on success).
  int Open(const std::string& path);
  // Finalises every cached statement and closes the handle.
  void Close();
  bool IsOpen() const;

  // Prepares `sql`, reusing the cached statement of the same text when
  // `cache` is set and it is free. Holds the statement lock until the guard
  // ends. With no open database the guard is not ok and "-1" is logged.
  Stmt Prepare(std::string_view sql, bool cache = true);
  // As above for statement texts with static storage (literals and
  // constants): the cache is keyed by the address, which skips hashing the
  // text on every use. Never pass a pointer into a temporary string.
  Stmt Prepare(const char* static_sql);
  // Prepare + step to completion (row results are ignored); true on DONE/ROW.
  bool Exec(std::string_view sql, bool cache = true);

  // True while a transaction is open on the connection (not autocommit).
  bool InTransaction();
  int64_t LastInsertRowid();
  int Changes();
  bool TableExists(const char* name);

  // REQUIRES: nothing; returns the lock that every statement holds.
  std::recursive_mutex& lock() { return mu_; }
  sqlite3* handle() { return db_; }

 private:
  friend class Stmt;
  void Release(sqlite3_stmt* stmt, bool* in_use, bool bound_refs);

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::recursive_mutex mu_;
  sqlite3* db_ = nullptr;  // guarded by mu_
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;  // guarded by mu_
  std::unordered_map<const char*, Cached> static_cache_;                      // guarded by mu_
};

}  // namespace VeskIM
