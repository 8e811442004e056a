// A named SQLite savepoint: makes a multi-statement operation atomic both
// on its own (it then is the transaction) and inside an open transaction.
// REQUIRES: the caller holds the statement lock for the guard's lifetime, so
// no other thread's statement lands between SAVEPOINT and RELEASE.
#pragma once

#include "chatcore/store/sqlite_db.h"

namespace VeskIM {

class Savepoint {
 public:
  // Inside an open transaction the savepoint is skipped: that transaction
  // already makes the step atomic against a crash, and a statement journal
  // per save would cost a page copy for every page the save touches.
  explicit Savepoint(SqliteDb& db) : db_(db) {
    if (db_.InTransaction()) {
      nested_ = true;
      return;
    }
    open_ = db_.Exec("SAVEPOINT store_op");
  }
  ~Savepoint() {
    if (open_) Rollback();
  }
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  bool ok() const { return open_ || nested_; }
  // Keeps the changes; when the release cannot finish they are undone.
  bool Release() {
    if (nested_) return true;
    if (!open_) return false;
    open_ = false;
    if (db_.Exec("RELEASE store_op")) return true;
    db_.Exec("ROLLBACK TO store_op");
    db_.Exec("RELEASE store_op");
    return false;
  }
  void Rollback() {
    if (!open_) return;
    open_ = false;
    db_.Exec("ROLLBACK TO store_op");
    db_.Exec("RELEASE store_op");
  }

 private:
  SqliteDb& db_;
  bool open_ = false;
  bool nested_ = false;
};

}  // namespace VeskIM
