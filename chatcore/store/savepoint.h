// A named SQLite savepoint: makes a multi-statement operation atomic both
// on its own (it then is the transaction) and inside an open transaction.
// REQUIRES: the caller holds the statement lock for the guard's lifetime, so
// no other thread's statement lands between SAVEPOINT and RELEASE.
#pragma once

#include "chatcore/store/sqlite_db.h"

namespace VeskIM {

class Savepoint {
 public:
  explicit Savepoint(SqliteDb& db) : db_(db) { open_ = db_.Exec("SAVEPOINT store_op"); }
  ~Savepoint() {
    if (open_) Rollback();
  }
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  bool ok() const { return open_; }
  // Keeps the changes; when the release cannot finish they are undone.
  bool Release() {
    if (!open_) return false;
    open_ = false;
    if (db_.Exec("RELEASE store_op")) return true;
    db_.Exec("ROLLBACK TO store_op");
    db_.Exec("RELEASE store_op");
    return false;
  }
  void Rollback() {
    open_ = false;
    db_.Exec("ROLLBACK TO store_op");
    db_.Exec("RELEASE store_op");
  }

 private:
  SqliteDb& db_;
  bool open_ = false;
};

}  // namespace VeskIM
