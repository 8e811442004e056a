// Closing the window while the libraries are still talking: the voice
// engine's volume indications every 10 ms, or a peer's burst of messages;
// or while a handler waits for a person.
// Their threads keep sending through channels that outlive the host's
// messenger; every close must still end with the clean close line and
// status 0. Each case runs the program many times, since a late event
// meets the messenger's end at a different point each time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/imserver_process.h"
#include "tests/display_hold.h"
#include "tests/host_harness.h"

namespace hosttest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ThreadSanitizer slows the program several times over; a few runs there
// still cross the close with events in flight, at a bearable cost.
#if defined(__SANITIZE_THREAD__)
constexpr int kRuns = 5;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kRuns = 5;
#else
constexpr int kRuns = 20;
#endif
#else
constexpr int kRuns = 20;
#endif
constexpr const char* kCloseLine = "deskhost: closing application";

bool HasLine(const HostProcess& host, const std::string& line) {
  for (const auto& l : host.OutputLines()) {
    if (l == line) return true;
  }
  return false;
}

// Waits until the program has sent `count` calls of `method` on `channel`.
void WaitForCalls(HostProcess& host, const std::string& channel, const std::string& method,
                  size_t count) {
  (void)host.Command(R"({"cmd":"wait","type":"message","channel":")" + channel + R"(","method":")" +
                     method + R"(","count":)" + std::to_string(count) + R"(,"timeout_ms":20000})");
}

void CloseAndExpectCleanExit(HostProcess& host) {
  host.CloseWindow();
  EXPECT_EQ(host.WaitExit(30s), 0) << host.Output();
  EXPECT_TRUE(HasLine(host, kCloseLine)) << host.Output();
}

TEST(HostClose, DuringVoiceVolumeIndications) {
  ASSERT_TRUE(HoldDisplayOpen());
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    HostProcess host;
    for (const char* lib : {"libvoicebridge.so", "libagora_rtc_sdk.so"}) {
      fs::create_symlink(fs::path(LUMORA_DIST_DIR) / lib, host.folder() / lib);
    }
    // Two speakers from the start, so every indication carries events.
    const fs::path schedule = host.folder().parent_path() / "schedule.json";
    std::ofstream(schedule) << R"({"events":[
      {"at_ms":0,"event":"join","uid":4242,"volume":200},
      {"at_ms":0,"event":"join","uid":5151,"volume":90}]})";
    host.Start({{"LUMORA_RTC_SCHEDULE", schedule.string()}});
    ASSERT_NE(host.WindowId(), 0u);
    const std::string channel = "agora_rtc_engine";
    ASSERT_EQ(host.Send(channel, "create", R"({"appId":"close-app"})"), R"({"result":true})");
    ASSERT_EQ(
        host.Send(channel, "joinChannel", R"({"token":"","channelId":"room","uid":7,"info":""})"),
        R"({"result":true})");
    ASSERT_EQ(host.Send(channel, "enableAudioVolumeIndication",
                        R"({"interval":10,"smooth":3,"vad":true})"),
              R"({"result":"\u0000"})");
    WaitForCalls(host, channel, "onAudioVolumeIndication", 3);
    CloseAndExpectCleanExit(host);
    if (HasFailure()) break;
  }
}

constexpr char kUsers[] = R"({"appKey": "k1",
  "users": [{"token": "t-alice", "userId": "alice"}, {"token": "t-bob", "userId": "bob"}]})";
constexpr int kBurst = 200;

TEST(HostClose, DuringAChatBurst) {
  ASSERT_TRUE(HoldDisplayOpen());
  lumora::testing::ImServerProcess server;
  lumora::testing::ImServerProcess::Options options;
  options.users_json = kUsers;
  std::string error;
  ASSERT_TRUE(server.Start(options, &error)) << error;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    HostProcess host;
    for (const char* lib : {"libchatbridge.so", "libchatcore.so"}) {
      fs::create_symlink(fs::path(LUMORA_DIST_DIR) / lib, host.folder() / lib);
    }
    host.Start({{"LUMORA_NAVI_URL", server.navi_url()}});
    ASSERT_NE(host.WindowId(), 0u);
    const std::string channel = "veskcloud";
    ASSERT_EQ(host.Send(channel, "init", R"({"appKey":"k1"})"), R"({"result":true})");
    ASSERT_EQ(host.Send(channel, "connect", R"({"token":"t-alice","userId":"alice"})"),
              R"({"result":true})");
    WaitForCalls(host, channel, "onConnectStatus", 2);  // connecting, connected

    // The peer's burst arrives while the window closes.
    const fs::path peer_data = host.folder().parent_path() / "peer_appdata";
    fs::create_directories(peer_data);
    const std::string peer = "APPDATA='" + peer_data.string() + "' LUMORA_NAVI_URL='" +
                             server.navi_url() + "' '" + CHAT_PEER_BINARY +
                             "' k1 t-bob bob 1 alice QX:TxtMsg '{\"content\":\"burst\"}' " +
                             std::to_string(kBurst) + " >/dev/null";
    int peer_status = -1;
    std::thread sender([&] { peer_status = std::system(peer.c_str()); });
    WaitForCalls(host, channel, "onMessage", 1);
    CloseAndExpectCleanExit(host);
    sender.join();
    EXPECT_EQ(peer_status, 0) << peer;
    if (HasFailure()) break;
  }
  server.Stop();
}

// A handler that does not end on its own (the image chooser waits for a
// person) must not keep the closed window's program alive: the host waits
// for it up to its bound, says so, and still ends cleanly, with nothing
// destroyed under the handler.
TEST(HostClose, WhileTheImageChooserWaitsForAPerson) {
  ASSERT_TRUE(HoldDisplayOpen());
  HostProcess host;
  host.Start();
  const unsigned long window = host.WindowId();
  ASSERT_NE(window, 0u);
  auto sent = host.Command(
      R"({"cmd":"send","channel":"plugins.flutter.io/image_picker","method":"pickImage",)"
      R"("args":{"source":1},"reply":false})");
  ASSERT_TRUE(Member(sent, "ok").IsTrue()) << Compact(sent);
  const std::string dialog =
      Shell("timeout 30 xdotool search --sync --name '^Choose an image$' 2>/dev/null | tail -1");
  ASSERT_FALSE(dialog.empty()) << host.Output();
  host.CloseWindow(window);
  EXPECT_EQ(host.WaitExit(60s), 0) << host.Output();
  EXPECT_TRUE(HasLine(host, kCloseLine)) << host.Output();
  EXPECT_TRUE(HasLine(host,
                      "deskhost: WARNING 1 channel handler task(s) still running after 5000 ms; "
                      "left to finish on their own"))
      << host.Output();
}

}  // namespace
}  // namespace hosttest
