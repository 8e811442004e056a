/*
 * Serves database calls that arrive as argument maps and answer with a value or an error. A path
 * is first resolved to its real location under the folder, and that resolved text is the key by
 * which opens of one file share a connection. Opening hands out an id; later calls turn the id
 * into a shared pointer under the table lock, drop that lock, then take the database's own mutex
 * for the SQL work. Single calls and batch operations meet in one routine that prepares, binds,
 * steps and shapes the reply.
 */
#include "plugins/published/sqlite_databases.h"

#include <cctype>
#include <deque>
#include <filesystem>
#include <system_error>
#include <vector>

namespace lumora::plugins::published {

using deskhost::Error;
using deskhost::Ok;
using deskhost::Result;
using deskhost::Status;
using deskhost::plugin::CodecList;
using deskhost::plugin::CodecMap;
using deskhost::plugin::CodecValue;
namespace fs = std::filesystem;

// Owned jointly by the table and by calls in progress, so a call that has looked it up can finish
// after the table lets go.
struct SqliteDatabases::Database {
  std::mutex mutex;
  sqlite3* db = nullptr;  // GUARDED_BY(mutex); null once deleted
  int64_t id = 0;
  std::string path;
  // Open calls not yet matched by a Close; the connection leaves the table when this reaches 0.
  int opens = 0;  // GUARDED_BY(SqliteDatabases::mutex_)
  // Closing null does nothing, so a connection that Delete has already closed and nulled is not
  // closed twice.
  ~Database() { sqlite3_close_v2(db); }
};

namespace {

// Endings of the files SQLite keeps beside a database.
constexpr const char* kCompanionEndings[] = {"-journal", "-wal", "-shm"};

// SQL text may not reach a file outside the folder: no ATTACH of a file
// (a plain VACUUM attaches a private temporary database, which has no
// name, and stays allowed), no DETACH, and so no VACUUM INTO, which attaches
// its target.
int Authorize(void*, int action, const char* first, const char*, const char*, const char*) {
  // A null name is refused along with a real one, since it does not show that the attached
  // database is the private kind.
  if (action == SQLITE_ATTACH)
    return first != nullptr && first[0] == '\0' ? SQLITE_OK : SQLITE_DENY;
  if (action == SQLITE_DETACH) return SQLITE_DENY;
  return SQLITE_OK;
}

#if defined(SQLITE_OPEN_NOFOLLOW)
constexpr int kOpenNoFollow = SQLITE_OPEN_NOFOLLOW;
#else
constexpr int kOpenNoFollow = 0;  // older libraries: the resolve alone guards
#endif

// Most links followed in one path, as the systems limit it.
constexpr int kMaxLinks = 40;

// `path` with every symbolic link along it followed, a final or dangling
// one included (std::filesystem's canonical forms leave those alone, and
// SQLite would create the file at the link's target).
Result<fs::path> FollowLinks(const fs::path& path) {
  // `done` is the part already free of links and `rest` the parts still to walk. With
  // /data/app/link/x.db and link -> ../other, `done` is /data/app when the link is read, `rest`
  // becomes "..", "other", "x.db", and the result is /data/other/x.db.
  fs::path done;
  std::deque<fs::path> rest(path.begin(), path.end());
  int links = 0;
  while (!rest.empty()) {
    const fs::path part = rest.front();
    rest.pop_front();
    if (part == ".") continue;
    // Taking the parent is right here because `done` holds no links any more; on an unresolved
    // path, ".." after a link would lead to the wrong folder.
    if (part == "..") {
      done = done.parent_path();
      continue;
    }
    const fs::path next = done / part;
    std::error_code ec;
    // A part that does not exist is no link and is kept as written, so the path of a database
    // still to be created resolves too.
    if (!fs::is_symlink(fs::symlink_status(next, ec))) {
      done = next;
      continue;
    }
    // Also ends a cycle of links: the 40th link is followed, the 41st is an error.
    if (++links > kMaxLinks)
      return Error::WithCode(kBadArgumentsCode, "too many symbolic links in " + path.string());
    const fs::path target = fs::read_symlink(next, ec);
    if (ec)
      return Error::WithCode(kSqliteErrorCode, "resolve " + next.string() + ": " + ec.message());
    // The target's parts come next; an absolute one starts over.
    if (target.is_absolute()) done.clear();
    const std::vector<fs::path> parts(target.begin(), target.end());
    rest.insert(rest.begin(), parts.begin(), parts.end());
  }
  return done.lexically_normal();
}

// Answers both an id that is not in the table and a database that Delete closed after the caller
// had looked it up.
Error closedError(int64_t id) {
  return Error::WithCode(kSqliteErrorCode, "database_closed " + std::to_string(id));
}

Error badArguments(const std::string& text) { return Error::WithCode(kBadArgumentsCode, text); }

// Takes the connection's latest message, so it must run before another call on the same connection
// replaces it.
Error sqliteError(sqlite3* db) { return Error::WithCode(kSqliteErrorCode, sqlite3_errmsg(db)); }

// Finalises a statement when the call ends, however it ends.
struct Statement {
  // Stays null when preparing fails or the text holds no statement; finalising null does nothing.
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

Result<std::string> textArg(const CodecValue& args, const char* key) {
  const CodecValue* v = args.Find(key);
  if (v == nullptr || !v->Is<std::string>()) return badArguments(std::string("missing ") + key);
  return v->Get<std::string>();
}

// Binds a list by position. Absent or null arguments skip the count check, and SQLite reads
// parameters left unbound as NULL.
Status bind(sqlite3* db, sqlite3_stmt* stmt, const CodecValue* arguments) {
  if (arguments == nullptr || arguments->IsNull()) return Ok();
  const auto* list = arguments->GetIf<CodecList>();
  if (list == nullptr) return badArguments("arguments must be a list");
  // Checked before binding, so a list that is too short is an error and does not leave the last
  // parameters NULL.
  if (static_cast<int>(list->size()) != sqlite3_bind_parameter_count(stmt))
    return badArguments("the statement takes " +
                        std::to_string(sqlite3_bind_parameter_count(stmt)) + " arguments, " +
                        std::to_string(list->size()) + " given");
  for (int i = 0; i < static_cast<int>(list->size()); ++i) {
    const CodecValue& v = (*list)[i];
    // SQLite numbers parameters from 1, the list from 0.
    const int at = i + 1;
    int rc = SQLITE_OK;
    if (v.IsNull()) {
      rc = sqlite3_bind_null(stmt, at);
    } else if (const auto* b = v.GetIf<bool>()) {
      // SQLite has no boolean type, so true is stored as 1 and a later query returns it as an
      // integer.
      rc = sqlite3_bind_int64(stmt, at, *b ? 1 : 0);
    } else if (const auto* i32 = v.GetIf<int32_t>()) {
      rc = sqlite3_bind_int64(stmt, at, *i32);
    } else if (const auto* i64 = v.GetIf<int64_t>()) {
      rc = sqlite3_bind_int64(stmt, at, *i64);
    } else if (const auto* d = v.GetIf<double>()) {
      rc = sqlite3_bind_double(stmt, at, *d);
    } else if (const auto* s = v.GetIf<std::string>()) {
      // The explicit length keeps zero bytes inside the text, and SQLITE_TRANSIENT makes SQLite
      // take its own copy.
      rc = sqlite3_bind_text(stmt, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else if (const auto* bytes = v.GetIf<std::vector<uint8_t>>()) {
      rc = sqlite3_bind_blob(stmt, at, bytes->data(), static_cast<int>(bytes->size()),
                             SQLITE_TRANSIENT);
    } else {
      return badArguments(std::string("argument ") + std::to_string(at) + " of kind " +
                          KindName(v.kind()) + " cannot be bound");
    }
    if (rc != SQLITE_OK) return sqliteError(db);
  }
  return Ok();
}

// Chooses by the type of the stored value, not the column's declared type, so one column can give
// different kinds in different rows.
CodecValue column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return CodecValue(int64_t{sqlite3_column_int64(stmt, i)});
    case SQLITE_FLOAT:
      return CodecValue(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT:
      return CodecValue(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                    static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
    case SQLITE_BLOB: {
      // SQLite gives a null pointer and size 0 for an empty blob; the range is then empty and so
      // is the vector.
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
      return CodecValue(std::vector<uint8_t>(p, p + sqlite3_column_bytes(stmt, i)));
    }
    default:
      return CodecValue();
  }
}

// Runs one statement. REQUIRES: the database's mutex.
Result<CodecValue> runLocked(sqlite3* db, const std::string& method, const CodecValue& args) {
  // Also takes a batch operation's own map as `args`, since both carry "sql" and "arguments" under
  // the same keys.
  DESKHOST_ASSIGN_OR_RETURN(std::string sql, textArg(args, "sql"));
  Statement st;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st.stmt, &tail) !=
      SQLITE_OK)
    return sqliteError(db);
  // Blank text or a lone comment prepares without error but yields no statement.
  if (st.stmt == nullptr) return badArguments("no statement in the SQL text");
  // Preparing compiles the first statement and leaves `tail` at the rest. "DELETE FROM a; ;"
  // passes, while "DELETE FROM a; DELETE FROM b" is refused before either one runs.
  for (const char* p = tail; p != nullptr && *p != '\0'; ++p)
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';')
      return badArguments("one statement per call");
  DESKHOST_TRY(bind(db, st.stmt, args.Find("arguments")));

  const int columns = sqlite3_column_count(st.stmt);
  CodecList rows;
  int rc;
  // Other methods are stepped to the end as well, with their rows dropped, so that the statement
  // completes.
  while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    if (method != "query") continue;
    CodecList row;
    for (int i = 0; i < columns; ++i) row.push_back(column(st.stmt, i));
    rows.emplace_back(std::move(row));
  }
  // An error partway through discards the rows gathered so far; the caller gets no partial answer.
  if (rc != SQLITE_DONE) return sqliteError(db);

  // Names come from the statement, not from a row, so an empty result still lists its columns.
  if (method == "query") {
    CodecList names;
    for (int i = 0; i < columns; ++i)
      names.emplace_back(std::string(sqlite3_column_name(st.stmt, i)));
    CodecMap out;
    out[CodecValue("columns")] = CodecValue(std::move(names));
    out[CodecValue("rows")] = CodecValue(std::move(rows));
    return CodecValue(std::move(out));
  }
  // An INSERT OR IGNORE that meets a duplicate changes 0 rows and answers null, because the last
  // rowid would belong to an earlier insert.
  if (method == "insert")
    return sqlite3_changes(db) == 0 ? CodecValue()
                                    : CodecValue(int64_t{sqlite3_last_insert_rowid(db)});
  if (method == "update" || method == "delete") return CodecValue(int64_t{sqlite3_changes(db)});
  return CodecValue();
}

// Runs SQL without arguments (savepoints). REQUIRES: the database's mutex.
Status plain(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sqliteError(db);
  return Ok();
}

// Batch checks each operation's method with this, since the name there comes from inside the
// argument map.
bool validMethod(const std::string& m) {
  return m == "execute" || m == "query" || m == "insert" || m == "update" || m == "delete";
}

}  // namespace

SqliteDatabases::SqliteDatabases(std::string folder) : folder_(std::move(folder)) {}
SqliteDatabases::~SqliteDatabases() = default;

// Checks the path twice: first as text, before the disk is touched, then with links followed on
// both sides. With folder /data/db, "a/../x.db" becomes /data/db/x.db and passes, while "../y.db"
// becomes /data/y.db and is refused.
Result<std::string> SqliteDatabases::resolve(const std::string& path) const {
  if (path == kInMemoryPath) return path;
  if (path.empty()) return badArguments("empty database path");
  const fs::path base = fs::path(folder_).lexically_normal();
  const fs::path p = fs::path(path).is_absolute() ? fs::path(path) : base / path;
  auto inside = [](const fs::path& file, const fs::path& folder) {
    // Compares whole path parts: /data/db2/x relative to /data/db is ../db2/x and is refused,
    // though a plain prefix test would accept it. "." is the folder itself, which cannot be a
    // database.
    const fs::path rel = file.lexically_relative(folder);
    return !(rel.empty() || *rel.begin() == ".." || rel == ".");
  };
  const fs::path normal = p.lexically_normal();
  const Error outside = badArguments("database path outside " + base.string() + ": " + path);
  if (!inside(normal, base)) return outside;
  // Symbolic links are followed before the check, both the folder's own
  // and any inside it that lead elsewhere.
  DESKHOST_ASSIGN_OR_RETURN(fs::path real_base, FollowLinks(base));
  DESKHOST_ASSIGN_OR_RETURN(fs::path real, FollowLinks(normal));
  if (!inside(real, real_base)) return outside;
  // The resolved form is what byPath_ stores, so different spellings of one file find the same
  // connection.
  return real.string();
}

Result<CodecValue> SqliteDatabases::Open(const CodecValue& args) {
  DESKHOST_ASSIGN_OR_RETURN(std::string given, textArg(args, "path"));
  DESKHOST_ASSIGN_OR_RETURN(std::string path, resolve(given));
  const CodecValue* ro = args.Find("readOnly");
  const bool readOnly = ro != nullptr && ro->Is<bool>() && ro->Get<bool>();

  std::lock_guard lock(mutex_);
  if (path != kInMemoryPath) {
    // A file that is already open gets its existing id back and one more count, so two opens need
    // two closes.
    if (auto it = byPath_.find(path); it != byPath_.end()) {
      byId_[it->second]->opens++;
      CodecMap out;
      out[CodecValue("id")] = CodecValue(it->second);
      return CodecValue(std::move(out));
    }
    std::error_code ec;
    // SQLite can create the file but not its folder; folders that already exist are no error.
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec)
      return Error::WithCode(
          kSqliteErrorCode, "mkdir " + fs::path(path).parent_path().string() + ": " + ec.message());
  }
  auto d = std::make_shared<Database>();
  d->path = path;
  const int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // The path is resolved already: a link put in its place since is refused.
  if (sqlite3_open_v2(path.c_str(), &d->db, flags | SQLITE_OPEN_FULLMUTEX | kOpenNoFollow,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails, and it holds the message.
    // `d` closes it on return.
    Error e =
        d->db != nullptr ? sqliteError(d->db) : Error::WithCode(kSqliteErrorCode, "out of memory");
    return e;
  }
  // Set before the id enters the table, so no caller's SQL runs on the connection without it.
  sqlite3_set_authorizer(d->db, Authorize, nullptr);
  d->opens = 1;
  // Ids count up and are not reused, so a stale id gets an error and not someone else's database.
  const int64_t id = nextId_++;
  d->id = id;
  byId_[id] = d;
  // In-memory databases stay out of byPath_, so each open gets a separate one.
  if (path != kInMemoryPath) byPath_[path] = id;
  CodecMap out;
  out[CodecValue("id")] = CodecValue(id);
  return CodecValue(std::move(out));
}

// The returned pointer keeps the database alive once mutex_ is released, but its connection may be
// closed by then; callers check `db` under the database's mutex.
Result<std::shared_ptr<SqliteDatabases::Database>> SqliteDatabases::find(const CodecValue& args) {
  const CodecValue* id = args.Find("id");
  int64_t key = 0;
  if (id != nullptr && id->Is<int32_t>()) {
    key = id->Get<int32_t>();
  } else if (id != nullptr && id->Is<int64_t>()) {
    key = id->Get<int64_t>();
  } else {
    return badArguments("missing id");
  }
  std::lock_guard lock(mutex_);
  auto it = byId_.find(key);
  if (it == byId_.end()) return closedError(key);
  return it->second;
}

Result<CodecValue> SqliteDatabases::Close(const CodecValue& args) {
  DESKHOST_ASSIGN_OR_RETURN(std::shared_ptr<Database> d, find(args));
  // Declared outside the block so that dropping the last reference, which closes the connection,
  // happens after mutex_ is released.
  std::shared_ptr<Database> last;
  {
    std::lock_guard lock(mutex_);
    if (--d->opens == 0) {
      for (auto it = byId_.begin(); it != byId_.end(); ++it) {
        if (it->second == d) {
          byId_.erase(it);
          break;
        }
      }
      byPath_.erase(d->path);
      last = std::move(d);
    }
  }
  // The connection closes when the last running call on it lets go.
  return CodecValue();
}

Result<CodecValue> SqliteDatabases::Run(const std::string& method, const CodecValue& args) {
  DESKHOST_ASSIGN_OR_RETURN(std::shared_ptr<Database> d, find(args));
  std::lock_guard lock(d->mutex);
  // Delete may have closed the connection between the lookup and this lock.
  if (d->db == nullptr) return closedError(d->id);
  return runLocked(d->db, method, args);
}

Result<CodecValue> SqliteDatabases::Delete(const CodecValue& args) {
  DESKHOST_ASSIGN_OR_RETURN(std::string given, textArg(args, "path"));
  DESKHOST_ASSIGN_OR_RETURN(std::string path, resolve(given));
  if (path == kInMemoryPath) return CodecValue();
  // Held throughout, so no open of the same file slips in between the
  // close and the removal.
  std::lock_guard lock(mutex_);
  if (auto it = byPath_.find(path); it != byPath_.end()) {
    // Declared before db_lock, so the mutex is unlocked before the Database that contains it can
    // be destroyed.
    std::shared_ptr<Database> d = byId_[it->second];
    byId_.erase(it->second);
    byPath_.erase(it);
    // Waits for a call running on it; later calls find it closed.
    std::lock_guard db_lock(d->mutex);
    sqlite3_close_v2(d->db);
    // Tells calls that already hold the pointer that the connection is gone, and keeps the
    // destructor from closing it again.
    d->db = nullptr;
  }
  std::vector<std::string> files = {path};
  // For x.db this adds x.db-journal, x.db-wal and x.db-shm; a leftover journal could be taken for
  // that of a new database with the same name.
  for (const char* ending : kCompanionEndings) files.push_back(path + ending);
  for (const std::string& file : files) {
    std::error_code ec;
    // Removing a file that is not there sets no error, so absent companions are passed over.
    fs::remove(file, ec);
    if (ec) return Error::WithCode(kSqliteErrorCode, "delete " + file + ": " + ec.message());
  }
  return CodecValue();
}

Result<CodecValue> SqliteDatabases::Exists(const CodecValue& args) {
  DESKHOST_ASSIGN_OR_RETURN(std::string given, textArg(args, "path"));
  DESKHOST_ASSIGN_OR_RETURN(std::string path, resolve(given));
  if (path == kInMemoryPath) return CodecValue(false);
  std::error_code ec;
  // A folder at that path, or a failed lookup, answers false.
  return CodecValue(fs::is_regular_file(path, ec));
}

Result<CodecValue> SqliteDatabases::Batch(const CodecValue& args) {
  DESKHOST_ASSIGN_OR_RETURN(std::shared_ptr<Database> d, find(args));
  const CodecValue* ops = args.Find("operations");
  if (ops == nullptr || !ops->Is<CodecList>()) return badArguments("missing operations");
  const CodecValue* noResultArg = args.Find("noResult");
  const bool noResult =
      noResultArg != nullptr && noResultArg->Is<bool>() && noResultArg->Get<bool>();
  const CodecValue* contArg = args.Find("continueOnError");
  const bool continueOnError = contArg != nullptr && contArg->Is<bool>() && contArg->Get<bool>();

  // Held for the whole batch, so no other call on this connection runs between two operations or
  // lands inside the savepoint.
  std::lock_guard lock(d->mutex);
  if (d->db == nullptr) return closedError(d->id);
  DESKHOST_TRY(plain(d->db, "SAVEPOINT lumora_batch"));
  CodecList results;
  for (const CodecValue& op : ops->Get<CodecList>()) {
    const CodecValue* m = op.Find("method");
    // An unknown method becomes a failed operation like any SQL error, so continueOnError covers
    // it too.
    Result<CodecValue> r =
        (m == nullptr || !m->Is<std::string>() || !validMethod(m->Get<std::string>()))
            ? Result<CodecValue>(badArguments("unknown batch operation"))
            : runLocked(d->db, m->Get<std::string>(), op);
    if (r.ok()) {
      CodecMap entry;
      entry[CodecValue("result")] = std::move(*r);
      results.emplace_back(std::move(entry));
      continue;
    }
    // ROLLBACK TO undoes the work but leaves the savepoint open, hence the RELEASE after it. `r`
    // already holds its error text, which these calls do not change.
    if (!continueOnError) {
      // Undo the batch's changes and leave the caller's transaction as it was.
      (void)plain(d->db, "ROLLBACK TO lumora_batch");
      (void)plain(d->db, "RELEASE lumora_batch");
      return r.error();
    }
    CodecMap error;
    const std::string* code = r.error().code();
    error[CodecValue("code")] = CodecValue(code != nullptr ? *code : std::string(kSqliteErrorCode));
    error[CodecValue("message")] = CodecValue(r.error().Text());
    CodecMap entry;
    entry[CodecValue("error")] = CodecValue(std::move(error));
    // One entry per operation keeps positions aligned: if the second of three fails, the list is
    // result, error, result.
    results.emplace_back(std::move(entry));
  }
  DESKHOST_TRY(plain(d->db, "RELEASE lumora_batch"));
  if (noResult) return CodecValue();
  return CodecValue(std::move(results));
}

}  // namespace lumora::plugins::published
