// Hand-over of work to the thread that drains the Tasker (the main thread).
//
// Another thread calls Do(f) and is blocked until the draining thread has
// run f in ExecuteTasks. Offering work wakes the main loop at once through
// the wake function, so a hand-over does not wait for the loop's time-out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace deskhost::internal {

class Tasker {
 public:
  // `wake` is called from the offering thread after each offer, outside the
  // lock (glfwPostEmptyEvent in the host); it may be empty. `drainer` is the
  // thread that will call ExecuteTasks, when known at construction; otherwise
  // the owner names it with BindToCurrentThread before draining.
  explicit Tasker(std::function<void()> wake = {}, std::thread::id drainer = {});
  ~Tasker();

  Tasker(const Tasker&) = delete;
  Tasker& operator=(const Tasker&) = delete;

  // Names the calling thread as the draining one. Call it on that thread
  // before anything may be handed over from it; afterwards a Do there runs
  // at once instead of waiting for itself.
  void BindToCurrentThread();

  // Runs `f` on the draining thread and returns once it has finished there.
  // Any thread; on the bound draining thread it runs `f` at once instead of
  // waiting for itself (a Tasker bound to no thread always waits). Returns
  // false without running `f` when the Tasker has been closed, before or
  // while waiting.
  bool Do(std::function<void()> f);

  // Queues `f` for the next ExecuteTasks and returns at once, never running
  // it inline, even on the draining thread. Returns false when the Tasker
  // has been closed; a function still queued at Close is dropped unrun.
  // Any thread.
  bool Post(std::function<void()> f);

  // Runs every function offered at this moment, one after the other, and
  // returns; never waits for an offer. The draining thread only (the bound
  // one, when a thread is bound).
  void ExecuteTasks();

  // Refuses further work and releases every thread waiting in Do, whose
  // function will not run. Any thread; the owner calls it before the
  // draining thread stops draining for good.
  void Close();

 private:
  struct Offer;

  std::function<void()> wake_;
  std::atomic<std::thread::id> drainer_{};

  std::mutex mu_;
  std::condition_variable done_cv_;
  std::deque<std::shared_ptr<Offer>> offers_;  // guarded by mu_
  bool closed_ = false;                        // guarded by mu_
};

}  // namespace deskhost::internal
