/*
 * Gives one thread at a time the shared connection's transaction. The SQL runs outside mu_, but
 * busy_ stays set until it has finished, so no waiting thread can begin too early.
 */
#include "chatcore/store/transaction_gate.h"

#include <sqlite3.h>

#include "chatcore/store/sqlite_db.h"

namespace VeskIM {

bool TransactionGate::Begin(SqliteDb& db) {
  const std::thread::id me = std::this_thread::get_id();
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (busy_ && owner_ == me) {
      ++depth_;
      return true;
    }
    cv_.wait(lock, [this] { return !busy_; });
    busy_ = true;
    owner_ = me;
    depth_ = 1;
  }
  // Runs without mu_; a refusal undoes the claim and wakes one waiter.
  if (db.Exec("begin transaction")) return true;
  std::lock_guard<std::mutex> lock(mu_);
  busy_ = false;
  depth_ = 0;
  owner_ = std::thread::id();
  cv_.notify_one();
  return false;
}

bool TransactionGate::Commit(SqliteDb& db) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!busy_ || owner_ != std::this_thread::get_id()) return false;
    // Three Begins on one thread need three Commits: the first two only count down, the third runs
    // the SQL.
    if (depth_ > 1) {
      --depth_;
      return true;
    }
  }
  bool committed;
  {
    Stmt st = db.Prepare("commit transaction");
    committed = st.ok() && st.Step() == SQLITE_DONE;
  }
  if (!committed) db.Exec("rollback transaction");
  std::lock_guard<std::mutex> lock(mu_);
  busy_ = false;
  depth_ = 0;
  owner_ = std::thread::id();
  cv_.notify_one();
  return committed;
}

bool TransactionGate::HeldByMe() {
  std::lock_guard<std::mutex> lock(mu_);
  return busy_ && owner_ == std::this_thread::get_id();
}

}  // namespace VeskIM
