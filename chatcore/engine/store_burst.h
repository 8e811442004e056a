// One store transaction for the packets taken from one read of the
// connection: a burst of pushed messages, or of acknowledgements of sent
// ones, then costs one commit instead of one each. What must follow the
// commit (deliveries to the listener, send results) is deferred until it,
// in order, and learns whether it committed.
//
// Threads: Begin and End on the connection's worker thread, around the
// packets of one read. Join and Defer may be called on any thread: only on
// the thread inside this burst (between its Begin and End) do they join it;
// elsewhere Join answers false and Defer runs the work at once. All state is
// touched only by the thread inside the burst, so there is no lock. Deferred
// work runs after the commit, outside the burst and outside every lock.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace VeskCloud {

struct EngineContext;

class StoreBurst {
 public:
  // The context's store is read when a burst opens its transaction.
  explicit StoreBurst(const EngineContext* context) : ctx_(context) {}
  ~StoreBurst();
  StoreBurst(const StoreBurst&) = delete;
  StoreBurst& operator=(const StoreBurst&) = delete;

  // A read's packets follow on this thread.
  void Begin();
  // Commits what the burst wrote and runs the deferred work. Returns false
  // when the burst's transaction did not commit.
  bool End();
  // True when the calling thread is inside this burst; the first call opens
  // the burst's transaction, so the caller's own transaction nests in it.
  // A transaction that SQLite has already rolled back is ended (its
  // deferred work told so) and a fresh one opened.
  bool Join();
  // Runs `fn` after the burst's commit with whether it committed; outside
  // the burst, at once with true.
  void Defer(std::function<void(bool committed)> fn);
  // Inside the burst: commits what it wrote so far and runs the deferred
  // work, staying inside. Elsewhere nothing.
  void Flush();
  // Called once (after the deferred work) for each transaction of a burst
  // that did not commit. Set before the first burst.
  void SetOnRollback(std::function<void()> fn) { on_rollback_ = std::move(fn); }

 private:
  bool Inside() const;
  bool Finish();

  const EngineContext* ctx_;
  std::function<void()> on_rollback_;
  bool open_ = false;  // a transaction of the burst is open
  std::vector<std::function<void(bool)>> deferred_;
};

}  // namespace VeskCloud
