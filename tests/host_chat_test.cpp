// Chat through the real lumora program: the stand-in engine plays the
// application on "veskcloud", the program's chat plugin loads chatbridge and
// chatcore from its own folder, and tools/imserver serves both this user
// and a second client process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/imserver_process.h"
#include "tests/host_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hosttest::HostProcess;
using lumora::testing::ImServerProcess;

constexpr char kUsers[] = R"({"appKey": "k1",
  "users": [{"token": "t-alice", "userId": "alice"}, {"token": "t-bob", "userId": "bob"},
            {"token": "tok-carol-5f1e9a7c3b", "userId": "carol"}]})";
constexpr const char* kChannel = "veskcloud";

class ChatEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ImServerProcess::Options o;
    o.users_json = kUsers;
    std::string error;
    ASSERT_TRUE(server_.Start(o, &error)) << error;
    // The program finds the bridge and the library it links in its own folder.
    for (const char* lib : {"libchatbridge.so", "libchatcore.so"}) {
      fs::create_symlink(fs::path(LUMORA_DIST_DIR) / lib, host_.folder() / lib);
    }
    host_.Start({{"LUMORA_NAVI_URL", server_.navi_url()}});
  }
  void TearDown() override { server_.Stop(); }

  // The calls on "veskcloud" named `method` the program made, as compact
  // JSON of the decoded call, after waiting for `count` of them.
  std::vector<std::string> Calls(const std::string& method, size_t count,
                                 std::chrono::milliseconds timeout = 20s) {
    const std::string filter =
        R"("channel":")" + std::string(kChannel) + R"(","method":")" + method + R"(")";
    (void)host_.Command(R"({"cmd":"wait","type":"message",)" + filter + R"(,"count":)" +
                        std::to_string(count) + R"(,"timeout_ms":)" +
                        std::to_string(timeout.count()) + "}");
    auto doc = host_.Command(R"({"cmd":"transcript","type":"message",)" + filter + "}");
    std::vector<std::string> out;
    for (const auto& e : doc["entries"].GetArray()) out.push_back(hosttest::Compact(e["decoded"]));
    return out;
  }

  void PeerSends(const std::string& text) {
    const fs::path peer_data = host_.folder().parent_path() / "peer_appdata";
    fs::create_directories(peer_data);
    const std::string cmd = "APPDATA='" + peer_data.string() + "' LUMORA_NAVI_URL='" +
                            server_.navi_url() + "' '" + CHAT_PEER_BINARY +
                            "' k1 t-bob bob 1 alice QX:TxtMsg '{\"content\":\"" + text +
                            "\"}' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  ImServerProcess server_;
  HostProcess host_;
};

TEST_F(ChatEndToEnd, SendReceiveQueryAndReconnect) {
  EXPECT_EQ(host_.Send(kChannel, "init", R"({"appKey":"k1"})"), R"({"result":true})");
  EXPECT_EQ(host_.Send(kChannel, "connect", R"({"token":"t-alice","userId":"alice"})"),
            R"({"result":true})");
  const std::string connecting = R"({"method":"onConnectStatus","args":10})";
  const std::string connected = R"({"method":"onConnectStatus","args":0})";
  const std::string lost = R"({"method":"onConnectStatus","args":11})";
  ASSERT_EQ(Calls("onConnectStatus", 2), (std::vector<std::string>{connecting, connected}))
      << host_.Output();
  EXPECT_EQ(host_.Send(kChannel, "getCurrentConnectionStatus", "null"), R"({"result":0})");

  const std::string sent = host_.Send(
      kChannel, "sendMessage",
      R"({"targetId":"bob","type":"private","content":"{\"content\":\"hi bob\"}","objectName":"QX:TxtMsg"})");
  EXPECT_NE(sent.find("hi bob"), std::string::npos) << sent;
  const auto ok = Calls("msgSendOk", 1);
  ASSERT_EQ(ok.size(), 1u) << host_.Output();
  EXPECT_NE(ok[0].find(R"(\"status\":30)"), std::string::npos) << ok[0];
  EXPECT_NE(ok[0].find("messageUid"), std::string::npos) << ok[0];

  PeerSends("hi alice");
  const auto received = Calls("onMessage", 1);
  ASSERT_EQ(received.size(), 1u) << host_.Output();
  EXPECT_NE(received[0].find("hi alice"), std::string::npos) << received[0];
  EXPECT_NE(received[0].find("senderUserId"), std::string::npos) << received[0];

  const std::string list = host_.Send(kChannel, "getConversationList", "null");
  EXPECT_NE(list.find("bob"), std::string::npos) << list;
  const std::string history = host_.Send(
      kChannel, "getHistoryMessages",
      R"({"targetId":"bob","type":"private","count":10,"oldestMessageId":"0","objectName":"QX:TxtMsg"})");
  const size_t newest = history.find("hi alice");
  const size_t older = history.find("hi bob");
  ASSERT_NE(newest, std::string::npos) << history;
  ASSERT_NE(older, std::string::npos) << history;
  EXPECT_LT(newest, older) << history;
  EXPECT_EQ(host_.Send(kChannel, "getTotalUnreadCount", "null"), R"({"result":1})");
  EXPECT_EQ(
      host_.Send(kChannel, "clearMessagesUnreadStatus", R"({"targetId":"bob","type":"private"})"),
      R"({"result":true})");
  EXPECT_EQ(host_.Send(kChannel, "getTotalUnreadCount", "null"), R"({"result":0})");

  // The service drops every link: the application hears the loss and the
  // reconnect, each once.
  ASSERT_TRUE(server_.Command("close"));
  EXPECT_EQ(Calls("onConnectStatus", 4),
            (std::vector<std::string>{connecting, connected, lost, connected}))
      << host_.Output();
}

// The sign-in token travels to the navigation service and nowhere else: it
// is not printed on the console, also when the sign-in goes wrong, and not
// written into the crash spool, also when a report is made around it.
TEST_F(ChatEndToEnd, TheLoginTokenIsNeitherPrintedNorSpooled) {
  const std::string token = "tok-carol-5f1e9a7c3b";
  EXPECT_EQ(host_.Send(kChannel, "init", R"({"appKey":"k1"})"), R"({"result":true})");
  // A call whose other argument has the wrong kind: a crash report.
  EXPECT_EQ(host_.Send(kChannel, "connect", R"({"token":")" + token + R"(","userId":7})"),
            R"({"result":null})");
  EXPECT_EQ(host_.Send(kChannel, "connect", R"({"token":")" + token + R"(","userId":"carol"})"),
            R"({"result":true})");
  const std::string connected = R"({"method":"onConnectStatus","args":0})";
  const auto statuses = Calls("onConnectStatus", 2);
  ASSERT_EQ(statuses.size(), 2u) << host_.Output();
  EXPECT_EQ(statuses[1], connected);
  // A wrong token is refused by the service; its refusal is printed too.
  EXPECT_EQ(host_.Send(kChannel, "disconnect", "null"), R"({"result":true})");
  EXPECT_EQ(host_.Send(kChannel, "connect", R"({"token":")" + token + R"(x","userId":"carol"})"),
            R"({"result":true})");
  (void)Calls("onConnectStatus", 4, 10s);
  host_.CloseWindow();
  EXPECT_EQ(host_.WaitExit(20s), 0) << host_.Output();

  EXPECT_EQ(host_.Output().find(token), std::string::npos) << host_.Output();
  size_t spooled = 0;
  for (const auto& entry : fs::recursive_directory_iterator(host_.appdata())) {
    if (entry.path().filename() != "crash_spool.jsonl") continue;
    std::stringstream text;
    text << std::ifstream(entry.path()).rdbuf();
    spooled += text.str().size();
    EXPECT_EQ(text.str().find(token), std::string::npos) << text.str();
  }
  EXPECT_GT(spooled, 0u) << "no crash report reached the spool";
}

}  // namespace
