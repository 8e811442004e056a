// The exports called from two threads at once, with no server anywhere: the
// navigation URL points at a loopback port nothing listens on. Each test
// starts from a fresh client object (TearDown renews the process-wide one).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "chatcore/api/api_constants.h"
#include "chatcore/api/chatcore_api.h"
#include "chatcore/api/testing/client_reset.h"
#include "chatcore/api/testing/watchdog.h"
#include "chatcore/platform/os_env.h"
#include "chatcore/platform/testing/temp_folder.h"

namespace VeskIM {
namespace {

using testing::Watchdog;

using namespace std::chrono_literals;

class ExportsThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.valid());
    VeskCloud::os::SetEnv("APPDATA", tmp_.path());
    initWithAppkey("threads-app");
    setServerInfo("http://127.0.0.1:1/navi.xml", "");
  }
  void TearDown() override { testing::ResetClient(); }
  VeskCloud::testing::TempFolder tmp_{"exports_threads"};
};

void Ignore(void*, int32_t) {}
void IgnoreCode(int32_t) {}

// Thread B keeps sending (each send fails at once and writes protocol log
// lines) while thread A is inside a send-failure callback, which holds the
// message module's lock and calls back into the library, which logs too.
std::atomic<bool> g_b_sent{false};
std::atomic<bool> g_a_done{false};
std::atomic<int> g_callbacks{0};

void FailureCallsBackIntoTheLibrary(const char*, int32_t) {
  while (!g_b_sent.load()) std::this_thread::sleep_for(1ms);
  // Long enough for B to be inside its next log line.
  std::this_thread::sleep_for(200ms);
  addToBlacklist("carol", Ignore, IgnoreCode);
  g_callbacks.fetch_add(1);
}

TEST_F(ExportsThreadsTest, LogLinesDoNotWaitForAUserCallback) {
  Watchdog watchdog(60s, "the exports deadlocked");
  setDebugLevel(0);  // every protocol line, those written under the channel lock too
  std::thread b([] {
    while (!g_a_done.load()) {
      addToBlacklist("dave", Ignore, IgnoreCode);
      g_b_sent = true;
    }
  });
  std::thread a([] {
    std::string out(kRecordBufferBytes, '\0');
    const std::string too_long(kMaxTargetIdBytes + 1, 't');
    sendMessage(1, too_long.c_str(), "QX:TxtMsg", "{\"content\":\"x\"}", "", "", nullptr, nullptr,
                FailureCallsBackIntoTheLibrary, out.data());
    g_a_done = true;
  });
  a.join();
  b.join();
  EXPECT_EQ(g_callbacks.load(), 1);
}

TEST_F(ExportsThreadsTest, ConnectsFromTwoThreadsShareTheNavigationSafely) {
  Watchdog watchdog(60s, "the exports deadlocked");
  constexpr int kRounds = 20;
  auto caller = [](const char* prefix) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string token = std::string(prefix) + std::to_string(i);
      connectWithToken(token.c_str(), "erin");
      (void)getConnectionStatus();
    }
  };
  std::thread first(caller, "a-");
  std::thread second(caller, "b-");
  first.join();
  second.join();
  // Every navigation failed (nothing listens): disconnected, not stuck.
  EXPECT_EQ(getConnectionStatus(), kStatusDisconnected);
  disconnect();
  EXPECT_EQ(getConnectionStatus(), kStatusSignedOut);
}

}  // namespace
}  // namespace VeskIM
