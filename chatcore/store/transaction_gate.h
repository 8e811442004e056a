// The store's transaction-busy flag. One transaction is open at a time on
// the shared connection; a second Begin from another thread waits until the
// first commits. Begin on the thread that already owns the open transaction
// nests (only the outermost Commit ends it), so an operation that runs "in
// one transaction" also works inside a caller's batch.
//
// Thread use: any thread. Never call Begin while holding the statement lock
// of another thread's operation (the waiting thread holds no statement lock).
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace VeskIM {

class SqliteDb;

class TransactionGate {
 public:
  // Waits for the flag, sets it and runs "begin transaction". Returns false
  // (flag released) when the database refuses.
  bool Begin(SqliteDb& db);
  // Runs "commit transaction", or "rollback transaction" when the commit
  // does not finish; clears the flag. Returns whether the commit succeeded.
  bool Commit(SqliteDb& db);
  // True when the calling thread owns the open transaction.
  bool HeldByMe();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;      // guarded by mu_
  std::thread::id owner_;  // guarded by mu_
  int depth_ = 0;          // guarded by mu_
};

// Scope guard: Begin on construction, Commit at the end of the scope unless
// committed earlier.
class Transaction {
 public:
  Transaction(TransactionGate& gate, SqliteDb& db) : gate_(gate), db_(db) {
    open_ = gate_.Begin(db_);
  }
  ~Transaction() {
    if (open_) gate_.Commit(db_);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool ok() const { return open_; }
  bool Commit() {
    if (!open_) return false;
    open_ = false;
    return gate_.Commit(db_);
  }

 private:
  TransactionGate& gate_;
  SqliteDb& db_;
  bool open_ = false;
};

}  // namespace VeskIM
