// Outages driven through the shipped library (loaded with dlopen, only its
// exports called) against the local IM service: an IM server that refuses
// TCP while navigation stays up, a navigation server that fails for a
// while, and a data folder the user's store cannot be opened in. Each test runs in a process of its
// own, with a fresh data folder.
//
// Counted: navigation requests by the service itself ("counts"), connect
// attempts by the library's own log ("connect result:" is written for each
// attempt whatever the log level), connect callbacks by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chatcore/api/testing/chatcore_loader.h"
#include "chatcore/platform/os_env.h"
#include "chatcore/platform/testing/temp_folder.h"
#include "testing/imserver_process.h"

namespace VeskIM {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Statuses {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int32_t> seen;
};
Statuses g_statuses;

void OnStatus(int32_t s) {
  std::lock_guard<std::mutex> lock(g_statuses.mu);
  g_statuses.seen.push_back(s);
  g_statuses.cv.notify_all();
}

int Count(const std::vector<int32_t>& v, int32_t s) {
  int n = 0;
  for (int32_t x : v) n += x == s ? 1 : 0;
  return n;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class OutageNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.valid());
    std::string error;
    ASSERT_TRUE(server_.Start({}, &error)) << error;
    ASSERT_EQ(VeskCloud::os::SetEnv("APPDATA", folder_.path()), 0);
    ASSERT_TRUE(lib_.Load(CHATCORE_LIBRARY_PATH)) << lib_.error;
    lib_.initWithAppkey("k1");
    lib_.setServerInfo(server_.navi_server().c_str(), "");
    lib_.setConnectCallback(OnStatus);
  }
  void TearDown() override {
    if (lib_.disconnect != nullptr) lib_.disconnect();
  }

  int NaviRequests() {
    std::vector<std::string> printed;
    EXPECT_TRUE(server_.Command("counts", nullptr, 5000, &printed));
    for (const std::string& line : printed) {
      int navi = 0, vmtp = 0;
      if (std::sscanf(line.c_str(), "counts navi %d vmtp %d", &navi, &vmtp) == 2) return navi;
    }
    ADD_FAILURE() << "no counts line";
    return -1;
  }
  // Connect attempts the library logged so far.
  int ConnectAttempts() { return LogLines("connect result:"); }
  // Lines of the library's log files that contain `needle`.
  int LogLines(const std::string& needle) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder_.path() + "/VeskCloud")) {
      if (e.path().filename().string().rfind("qxlog", 0) != 0) continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
  }
  // Bytes of the user's store files (database and journal): a store opened
  // once per user does not grow while nothing is stored.
  std::uintmax_t StoreBytes() {
    std::uintmax_t bytes = 0;
    const std::filesystem::path user = folder_.path() + "/VeskCloud/k1/alice";
    if (!std::filesystem::exists(user)) return 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(user))
      if (e.is_regular_file()) bytes += e.file_size();
    return bytes;
  }
  std::vector<int32_t> StatusesSoFar() {
    std::lock_guard<std::mutex> lock(g_statuses.mu);
    return g_statuses.seen;
  }
  bool WaitConnected(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(g_statuses.mu);
    return g_statuses.cv.wait_for(
        lock, limit, [] { return !g_statuses.seen.empty() && g_statuses.seen.back() == 0; });
  }
  void SleepUntil(Clock::time_point t) { std::this_thread::sleep_until(t); }

  VeskCloud::testing::TempFolder folder_{"outage_net"};
  lumora::testing::ImServerProcess server_;
  testing::ChatcoreLib lib_;
};

TEST_F(OutageNetTest, RefusingImServerIsAskedOncePerReconnectPeriod) {
  ASSERT_TRUE(server_.Command("vmtp-refuse on"));
  const Clock::time_point start = Clock::now();
  lib_.connectWithToken("t-alice", "");

  SleepUntil(start + 4900ms);
  const int navi_5s = NaviRequests();
  const int connects_5s = ConnectAttempts();
  const int connecting_5s = Count(StatusesSoFar(), 10);
  const std::uintmax_t store_5s = StoreBytes();
  // The first navigation and one re-navigation, each with its attempt.
  EXPECT_GE(connects_5s, 1);
  EXPECT_LE(navi_5s, 2);
  EXPECT_LE(connects_5s, 2);
  EXPECT_LE(connecting_5s, 2);

  SleepUntil(start + 14900ms);
  const int navi_15s = NaviRequests();
  const int connects_15s = ConnectAttempts();
  // The reconnect timer alone: one attempt per 5 s, no navigation.
  EXPECT_GE(connects_15s - connects_5s, 1);
  EXPECT_LE(connects_15s - connects_5s, 2);
  EXPECT_EQ(navi_15s, navi_5s);
  EXPECT_EQ(lib_.getConnectionStatus(), 11);
  const std::uintmax_t store_15s = StoreBytes();
  EXPECT_EQ(store_15s, store_5s);

  ASSERT_TRUE(server_.Command("vmtp-refuse off"));
  const Clock::time_point accepting = Clock::now();
  ASSERT_TRUE(WaitConnected(10s)) << "not connected within 10 s of the server accepting";
  const double to_connected = Seconds(Clock::now() - accepting);
  EXPECT_EQ(lib_.getConnectionStatus(), 0);
  std::printf(
      "figures: navigations %d by 4.9 s, %d by 14.9 s; connect attempts %d by 4.9 s, %d by "
      "14.9 s; status 10 reported %d times by 4.9 s; store files %s bytes at 4.9 s, %s at 14.9 "
      "s; status 0 %.2f s after the server accepted\n",
      navi_5s, navi_15s, connects_5s, connects_15s, connecting_5s, std::to_string(store_5s).c_str(),
      std::to_string(store_15s).c_str(), to_connected);
  RecordProperty("seconds_to_connected", std::to_string(to_connected));
}

TEST_F(OutageNetTest, NavigationBackAfterAnOutageIsUsedWithoutAnotherConnect) {
  ASSERT_TRUE(server_.Command("navi-status 503"));
  lib_.connectWithToken("t-alice", "");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(lib_.getConnectionStatus(), 11);
  const int navi_down = NaviRequests();
  ASSERT_TRUE(server_.Command("navi-status 200"));
  const Clock::time_point back = Clock::now();
  ASSERT_TRUE(WaitConnected(10s)) << "not connected within 10 s of navigation's return";
  const double to_connected = Seconds(Clock::now() - back);
  const int navi_total = NaviRequests();
  EXPECT_EQ(lib_.getConnectionStatus(), 0);
  std::printf(
      "figures: navigations %d during the 3 s outage, %d in all; status 0 %.2f s after "
      "navigation returned\n",
      navi_down, navi_total, to_connected);
  RecordProperty("seconds_to_connected", std::to_string(to_connected));
}

// What makes the user's store unusable: a regular file where a folder of its
// path must be, or a folder where its database file must be.
struct BlockedStore {
  const char* name;
  const char* blocker;  // under the data folder
  bool folder;          // the blocker is a folder (else a regular file)
  const char* reason;   // the log line that says why
};

class BlockedStoreNetTest : public OutageNetTest,
                            public ::testing::WithParamInterface<BlockedStore> {};

TEST_P(BlockedStoreNetTest, ConnectEndsIn33002AndConnectsOnceTheFolderIsMended) {
  const BlockedStore& c = GetParam();
  const std::filesystem::path blocker = folder_.path() + "/" + c.blocker;
  std::filesystem::create_directories(blocker.parent_path());
  if (c.folder) {
    std::filesystem::create_directories(blocker / "in-the-way");
  } else {
    std::ofstream(blocker) << "in the way";
  }

  lib_.setDebugLevel(0);  // the folder's line is of the chatty class
  const Clock::time_point start = Clock::now();
  lib_.connectWithToken("t-alice", "");
  {
    std::unique_lock<std::mutex> lock(g_statuses.mu);
    ASSERT_TRUE(g_statuses.cv.wait_for(lock, 30s, [] { return Count(g_statuses.seen, 11) > 0; }))
        << "no status 11 within 30 s";
    EXPECT_EQ(Count(g_statuses.seen, 0), 0);
  }
  const double to_eleven = Seconds(Clock::now() - start);
  EXPECT_GE(LogLines("exception status:33002"), 1);
  EXPECT_GE(LogLines(c.reason), 1) << c.reason;
  EXPECT_EQ(lib_.getConnectionStatus(), 11);

  std::filesystem::remove_all(blocker);
  const Clock::time_point mended = Clock::now();
  ASSERT_TRUE(WaitConnected(15s)) << "not connected within 15 s of the folder being mended";
  std::printf(
      "figures: status 11 %.2f s after the connect call; status 0 %.2f s after the "
      "folder was mended\n",
      to_eleven, Seconds(Clock::now() - mended));
  EXPECT_EQ(lib_.getConnectionStatus(), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(folder_.path() + "/VeskCloud/k1/alice/storage"));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, BlockedStoreNetTest,
    ::testing::Values(BlockedStore{"AppFolderIsAFile", "VeskCloud/k1", false,
                                   "P-reason-C;;;check_userid;;;failed to create:"},
                      BlockedStore{"UserFolderIsAFile", "VeskCloud/k1/alice", false,
                                   "P-reason-C;;;check_userid;;;failed to create:"},
                      BlockedStore{"DatabaseIsAFolder", "VeskCloud/k1/alice/storage", true,
                                   "P-code-C;;;open_db;;;"}),
    [](const ::testing::TestParamInfo<BlockedStore>& info) { return info.param.name; });

}  // namespace
}  // namespace VeskIM
