#include "flutter/plugin/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace deskhost::plugin {
namespace {

using namespace std::chrono_literals;

// A latch the test opens; a waiter may give up after a bound.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }
  void WaitAtMost(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, bound, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;  // GUARDED_BY(mutex_)
};

// POSIX only: built with MinGW and run in Wine, this probe (a thread_local
// with a destructor) corrupted the heap whenever the channel tests' threads
// had run before it in the same program, and never alone.
#if !defined(_WIN32)
// Marks when the thread that touched it has ended entirely: its destructor
// runs among the thread's last acts, after the task and the group's own
// bookkeeping. It lingers until the test opens `linger` (or a bound passes),
// so a caller that merely heard the task finish returns before the mark.
struct ThreadEndProbe {
  static thread_local ThreadEndProbe instance;
  Gate* linger = nullptr;
  std::atomic<bool>* ended = nullptr;
  ~ThreadEndProbe() {
    if (ended == nullptr) return;
    linger->WaitAtMost(300ms);
    ended->store(true);
  }
};
thread_local ThreadEndProbe ThreadEndProbe::instance;

struct Ending {
  const char* name;
  std::function<void(TaskGroup&)> end;
};

void PrintTo(const Ending& ending, std::ostream* os) { *os << ending.name; }

class TaskGroupEnding : public ::testing::TestWithParam<Ending> {};

// Whoever ends the group's tasks finds their threads gone, not merely their
// tasks over: a thread left unjoined is a leak to the sanitizers and, under
// Wine, once made the main thread wait for a task no thread was left to end.
TEST_P(TaskGroupEnding, ReturnsOnlyOnceTheTaskThreadHasEnded) {
  TaskGroup group;
  Gate linger;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(group.Spawn([&] {
    ThreadEndProbe::instance.linger = &linger;
    ThreadEndProbe::instance.ended = &ended;
  }));
  GetParam().end(group);
  EXPECT_TRUE(ended.load());
  linger.Open();
}

INSTANTIATE_TEST_SUITE_P(
    Endings, TaskGroupEnding,
    ::testing::Values(Ending{"Close", [](TaskGroup& g) { g.Close(); }},
                      Ending{"Wait", [](TaskGroup& g) { g.Wait(); }},
                      Ending{"CloseEveryTaskGroup",
                             [](TaskGroup&) { EXPECT_EQ(CloseEveryTaskGroup(60s), 0u); }}),
    [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });
#endif  // !defined(_WIN32)

// The host's end: every group refuses new tasks, and a task stuck past the
// bound is counted and left running with what it holds.
TEST(TaskGroupTest, CloseEveryTaskGroupLeavesATaskStuckPastTheBound) {
  TaskGroup idle;
  TaskGroup stuck;
  Gate release;
  Gate entered;
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> held_watch = held;
  std::atomic<int> seen{0};
  ASSERT_TRUE(stuck.Spawn([&, held = std::move(held)] {
    entered.Open();
    release.Wait();
    seen = *held;
  }));
  entered.Wait();

  EXPECT_EQ(CloseEveryTaskGroup(50ms), 1u);
  EXPECT_FALSE(idle.Spawn([] { ADD_FAILURE() << "ran after the close"; }));
  EXPECT_FALSE(stuck.Spawn([] { ADD_FAILURE() << "ran after the close"; }));
  EXPECT_FALSE(held_watch.expired());

  release.Open();
  stuck.Close();  // waits for the task left running
  EXPECT_EQ(seen.load(), 7);
  EXPECT_TRUE(held_watch.expired());
}

// A task may end its own group (a handler dropping its channel): the close
// does not wait for the task itself, and the task still runs to its end.
TEST(TaskGroupTest, ATaskClosingItsOwnGroupFinishesOnItsOwn) {
  auto group = std::make_shared<TaskGroup>();
  Gate done;
  std::atomic<bool> after_close{false};
  auto other_release = std::make_shared<Gate>();
  std::atomic<bool> other_ran{false};
  ASSERT_TRUE(group->Spawn([other_release, &other_ran] {
    other_release->Wait();
    other_ran = true;
  }));
  ASSERT_TRUE(group->Spawn([group_slot = group, &done, &after_close, other_release]() mutable {
    other_release->Open();
    group_slot->Close();  // waits for the other task, not for this one
    after_close = true;
    group_slot.reset();  // the last owner: the group ends on its own thread
    done.Open();
  }));
  group.reset();
  done.Wait();
  EXPECT_TRUE(after_close.load());
  EXPECT_TRUE(other_ran.load());
}

}  // namespace
}  // namespace deskhost::plugin
