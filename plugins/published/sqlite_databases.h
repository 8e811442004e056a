#pragma once
// The SQLite databases the application opens through the database channel.
// SQL text comes from the application; values only ever travel as bound
// arguments. Files live under one folder; paths that leave it, also through
// a symbolic link, are refused, and an authorizer keeps SQL text from
// reaching other files (ATTACH, DETACH, VACUUM INTO).
//
// Thread safety: any thread. `mutex_` guards the table of open databases;
// each database has a mutex of its own held while one call runs on it. Lock
// order: `mutex_` before a database's mutex, never the other way.

#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "flutter/plugin/codec_value.h"

namespace lumora::plugins::published {

// Error code of a failure SQLite reported; the message is SQLite's text.
inline constexpr const char* kSqliteErrorCode = "sqlite_error";
// Error code of a call with missing or wrong arguments.
inline constexpr const char* kBadArgumentsCode = "bad_arguments";
// The path that names a private in-memory database.
inline constexpr const char* kInMemoryPath = ":memory:";

class SqliteDatabases {
 public:
  explicit SqliteDatabases(std::string folder);
  ~SqliteDatabases();
  SqliteDatabases(const SqliteDatabases&) = delete;
  SqliteDatabases& operator=(const SqliteDatabases&) = delete;

  const std::string& folder() const { return folder_; }

  // Each takes the channel's argument map and answers what the channel
  // replies, or an error with one of the codes above.
  deskhost::Result<deskhost::plugin::CodecValue> Open(const deskhost::plugin::CodecValue& args);
  deskhost::Result<deskhost::plugin::CodecValue> Close(const deskhost::plugin::CodecValue& args);
  // method: "execute", "query", "insert", "update" or "delete".
  deskhost::Result<deskhost::plugin::CodecValue> Run(const std::string& method,
                                                     const deskhost::plugin::CodecValue& args);
  // {"path"}: closes a connection open on the file and removes the file
  // with its journal files; null. An absent file is no error.
  deskhost::Result<deskhost::plugin::CodecValue> Delete(const deskhost::plugin::CodecValue& args);
  // {"path"}: whether the file exists, as a bool.
  deskhost::Result<deskhost::plugin::CodecValue> Exists(const deskhost::plugin::CodecValue& args);
  // Every operation in one transaction (a savepoint inside the caller's);
  // the first failure undoes them all unless "continueOnError" is true.
  deskhost::Result<deskhost::plugin::CodecValue> Batch(const deskhost::plugin::CodecValue& args);

  struct Database;

 private:
  deskhost::Result<std::shared_ptr<Database>> find(const deskhost::plugin::CodecValue& args);
  deskhost::Result<std::string> resolve(const std::string& path) const;

  const std::string folder_;
  std::mutex mutex_;
  int64_t nextId_ = 1;                                 // GUARDED_BY(mutex_)
  std::map<int64_t, std::shared_ptr<Database>> byId_;  // GUARDED_BY(mutex_)
  std::map<std::string, int64_t> byPath_;              // GUARDED_BY(mutex_)
};

}  // namespace lumora::plugins::published
