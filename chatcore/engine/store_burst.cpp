/*
 * Groups one thread's store writes into a shared transaction. Begin marks the thread as inside,
 * Join opens the transaction on first need, Defer queues work behind it, and Finish, reached
 * through End, Flush or Join, commits and then runs that work in order.
 */
#include "chatcore/engine/store_burst.h"

#include <utility>

#include "chatcore/engine/engine_context.h"
#include "chatcore/store/message_store.h"

namespace VeskCloud {
namespace {

// The burst the calling thread is inside, if any.
thread_local StoreBurst* t_inside = nullptr;

}  // namespace

StoreBurst::~StoreBurst() {
  if (t_inside == this) End();
}

bool StoreBurst::Inside() const { return t_inside == this; }

void StoreBurst::Begin() { t_inside = this; }

bool StoreBurst::Finish() {
  const bool had_transaction = open_;
  const bool committed = !open_ || ctx_->store->CommitTransaction();
  open_ = false;
  // Taken out first: the work may send, store or start another burst.
  std::vector<std::function<void(bool)>> work;
  work.swap(deferred_);
  const bool was_inside = Inside();
  // Cleared while the work runs, so a Defer made from it runs at once and a Join answers false
  // instead of reopening this burst.
  t_inside = nullptr;
  for (auto& fn : work) fn(committed);
  if (had_transaction && !committed && on_rollback_) on_rollback_();
  if (was_inside) t_inside = this;
  return committed;
}

bool StoreBurst::End() {
  if (!Inside()) return true;
  const bool committed = Finish();
  t_inside = nullptr;
  return committed;
}

void StoreBurst::Flush() {
  if (Inside()) Finish();
}

bool StoreBurst::Join() {
  if (!Inside() || ctx_->store == nullptr) return false;
  if (open_ && !ctx_->store->InTransaction()) Finish();  // rolled back under us
  if (!open_) open_ = ctx_->store->BeginTransaction();
  return open_;
}

void StoreBurst::Defer(std::function<void(bool committed)> fn) {
  // With no open transaction there is no commit to wait for, so fn runs now.
  if (Inside() && open_) {
    deferred_.push_back(std::move(fn));
    return;
  }
  fn(true);
}

}  // namespace VeskCloud
