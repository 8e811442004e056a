/*
 * Passes functions to the draining thread through a queue guarded by mu_. Do and Post append an
 * Offer, unlock and then call wake_. ExecuteTasks takes offers oldest first and runs each one
 * unlocked, while Do sleeps on done_cv_ until its own offer is done or dropped. Close sets closed_
 * and empties the queue under the same lock, so no offer can slip in behind it.
 */
#include "flutter/internal/tasker.h"

#include <cassert>

namespace deskhost::internal {

// Shared by the queue and the thread waiting in Do, so the flags can still be read after the offer
// has left the queue.
struct Tasker::Offer {
  std::function<void()> f;
  bool done = false;     // guarded by Tasker::mu_
  bool dropped = false;  // guarded by Tasker::mu_
};

Tasker::Tasker(std::function<void()> wake, std::thread::id drainer)
    : wake_(std::move(wake)), drainer_(drainer) {}

Tasker::~Tasker() { Close(); }

void Tasker::BindToCurrentThread() { drainer_.store(std::this_thread::get_id()); }

bool Tasker::Do(std::function<void()> f) {
  if (drainer_.load() == std::this_thread::get_id()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return false;
    }
    // Runs without mu_, so f may itself call Do or Post.
    f();
    return true;
  }

  auto offer = std::make_shared<Offer>();
  offer->f = std::move(f);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    offers_.push_back(offer);
  }
  if (wake_) wake_();

  std::unique_lock<std::mutex> lock(mu_);
  // The offer may be finished before this wait begins; the condition is tested first, so that
  // notification is not missed.
  done_cv_.wait(lock, [&] { return offer->done || offer->dropped; });
  return offer->done;
}

bool Tasker::Post(std::function<void()> f) {
  auto offer = std::make_shared<Offer>();
  offer->f = std::move(f);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    offers_.push_back(std::move(offer));
  }
  if (wake_) wake_();
  return true;
}

void Tasker::ExecuteTasks() {
  assert(drainer_.load() == std::thread::id() || drainer_.load() == std::this_thread::get_id());
  for (;;) {
    std::shared_ptr<Offer> offer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (offers_.empty()) return;
      offer = std::move(offers_.front());
      offers_.pop_front();
    }
    // Release the offering thread even if f throws on its way to the main
    // thread's boundary.
    struct Release {
      Tasker* self;
      Offer* offer;
      ~Release() {
        {
          std::lock_guard<std::mutex> lock(self->mu_);
          offer->done = true;
        }
        self->done_cv_.notify_all();
      }
    } release{this, offer.get()};
    offer->f();
  }
}

void Tasker::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    // An offer already taken by ExecuteTasks is no longer in the queue, so its Do keeps waiting
    // and returns true once it has run.
    for (auto& offer : offers_) offer->dropped = true;
    offers_.clear();
  }
  done_cv_.notify_all();
}

}  // namespace deskhost::internal
