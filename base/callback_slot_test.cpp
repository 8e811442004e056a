#include "base/callback_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace deskhost {
namespace {

using TextFn = void (*)(const char*, int);

// What the test functions heard; one test at a time touches them.
std::string g_heard;
int g_first_calls = 0;
int g_second_calls = 0;

void First(const char* text, int n) {
  ++g_first_calls;
  g_heard = std::string(text) + "/" + std::to_string(n);
}
void Second(const char*, int) { ++g_second_calls; }

class CallbackSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_heard.clear();
    g_first_calls = 0;
    g_second_calls = 0;
  }
};

TEST_F(CallbackSlotTest, CallsWhatWasSetLastAndNothingOnceCleared) {
  CallbackSlot<TextFn> slot;
  EXPECT_EQ(slot.Get(), nullptr);
  EXPECT_FALSE(slot.Call("unheard", 1));

  slot.Set(First);
  EXPECT_EQ(slot.Get(), &First);
  EXPECT_TRUE(slot.Call("text", 7));
  EXPECT_EQ(g_heard, "text/7");

  slot.Set(Second);
  EXPECT_TRUE(slot.Call("other", 8));
  slot.Clear();
  EXPECT_FALSE(slot.Call("late", 9));
  slot.Set(First);
  slot.Set(nullptr);
  EXPECT_FALSE(slot.Call("late", 10));

  EXPECT_EQ(g_first_calls, 1);
  EXPECT_EQ(g_second_calls, 1);
  EXPECT_EQ(g_heard, "text/7");
}

// A callback that registers again from inside the call would deadlock if
// the slot held a lock across the call.
CallbackSlot<void (*)(int)> g_reentrant;
int g_reentrant_depth = 0;
void Reregisters(int depth) {
  g_reentrant_depth = depth;
  g_reentrant.Clear();
  g_reentrant.Set(Reregisters);
  if (depth < 3) g_reentrant.Call(depth + 1);
}

TEST_F(CallbackSlotTest, CallbackMaySetItsOwnSlot) {
  g_reentrant.Set(Reregisters);
  EXPECT_TRUE(g_reentrant.Call(1));
  EXPECT_EQ(g_reentrant_depth, 3);
  EXPECT_EQ(g_reentrant.Get(), &Reregisters);
  g_reentrant.Clear();
}

std::atomic<int> g_counted{0};
void CountA(int) { g_counted.fetch_add(1); }
void CountB(int) { g_counted.fetch_add(1); }

TEST_F(CallbackSlotTest, SettingWhileAnotherThreadCallsIsSafe) {
  CallbackSlot<void (*)(int)> slot;
  std::atomic<bool> stop{false};
  int answered = 0;
  std::thread caller([&] {
    while (!stop.load()) answered += slot.Call(0) ? 1 : 0;
  });
  for (int i = 0; i < 2000; ++i) {
    slot.Set(i % 3 == 0 ? CountA : CountB);
    if (i % 5 == 0) slot.Clear();
  }
  stop = true;
  caller.join();
  // Every call that found a function ran it, and only those.
  EXPECT_EQ(g_counted.load(), answered);
}

}  // namespace
}  // namespace deskhost
