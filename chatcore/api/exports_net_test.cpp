// The whole library driven only through its C exports, loaded with dlopen,
// against the local IM service: this process signs in as alice, a second
// process (exports_net_peer) as bob.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chatcore/api/testing/chatcore_loader.h"
#include "chatcore/platform/os_env.h"
#include "chatcore/platform/testing/temp_folder.h"
#include "chatcore/protocol/payload_codec.h"
#include "chatcore/protocol/testing/vmtp_test_client.h"
#include "testing/child_process.h"
#include "testing/imserver_process.h"

namespace VeskIM {
namespace {

using namespace std::chrono_literals;
constexpr const char* kText = "QX:TxtMsg";
constexpr const char* kRoom = "r1";

// Everything the library reported, guarded for the library's threads.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int32_t> statuses;
  std::vector<std::string> messages;
  std::vector<std::pair<std::string, int32_t>> sent;    // success: (JSON, code)
  std::vector<std::pair<std::string, int32_t>> failed;  // failure: (JSON, code)
  std::vector<int32_t> results;                         // general pair: 0 or the error code
  std::vector<int32_t> values;                          // status answers

  bool Wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, done);
  }
  template <class F>
  void Add(F&& f) {
    std::lock_guard<std::mutex> lock(mu);
    f();
    cv.notify_all();
  }
  bool HasMessage(const std::string& text) {
    for (const std::string& m : messages)
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
};
Inbox g_in;

void OnStatus(int32_t s) {
  g_in.Add([&] { g_in.statuses.push_back(s); });
}
void OnMessage(const char* json) {
  g_in.Add([&] { g_in.messages.emplace_back(json); });
}
void OnSent(const char* json, int32_t code) {
  g_in.Add([&] { g_in.sent.emplace_back(json, code); });
}
void OnFailed(const char* json, int32_t code) {
  g_in.Add([&] { g_in.failed.emplace_back(json, code); });
}
void OnOk(void*, int32_t) {
  g_in.Add([&] { g_in.results.push_back(0); });
}
void OnError(int32_t code) {
  g_in.Add([&] { g_in.results.push_back(code); });
}
void OnValue(int32_t v) {
  g_in.Add([&] { g_in.values.push_back(v); });
}

std::string Field(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  size_t at = json.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
  size_t end = at;
  while (end < json.size() && (isdigit(json[end]) || json[end] == '-')) ++end;
  return json.substr(at, end - at);
}

// The second user: signs in and joins the room, then says "ready" (the
// library's console lines come before it on the same stream); it ends when
// its input closes.
class Peer {
 public:
  bool Start(const std::vector<std::string>& argv, const std::string& appdata) {
    if (!child_.Start(argv, {{"APPDATA", appdata}}, &error_)) return false;
    std::string line;
    while (child_.ReadLine(&line, 30000)) {
      if (line == "ready") return true;
    }
    error_ = "the peer did not get ready";
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  lumora::testing::ChildProcess child_;
  std::string error_;
};

class ExportsNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.valid());
    dir_ = folder_.path();
    std::string error;
    ASSERT_TRUE(server_.Start({}, &error)) << error;
    // The peer gets a data folder of its own.
    std::filesystem::create_directories(dir_ + "/bob");
    ASSERT_TRUE(peer_.Start(
        {CHATCORE_PEER_PATH, CHATCORE_LIBRARY_PATH, server_.navi_server(), "t-bob", kRoom},
        dir_ + "/bob"))
        << peer_.error();
    ASSERT_EQ(VeskCloud::os::SetEnv("APPDATA", dir_ + "/alice"), 0);
    std::filesystem::create_directories(dir_ + "/alice");
    ASSERT_TRUE(lib_.Load(CHATCORE_LIBRARY_PATH)) << lib_.error;
    lib_.initWithAppkey("k1");
    lib_.setServerInfo(server_.navi_server().c_str(), "");
    lib_.setConnectCallback(OnStatus);
    lib_.setMessageCallback(OnMessage);
    lib_.connectWithToken("t-alice", "");
    ASSERT_TRUE(g_in.Wait([] { return !g_in.statuses.empty() && g_in.statuses.back() == 0; }));
    ASSERT_EQ(lib_.getConnectionStatus(), 0);
  }
  void TearDown() override {
    if (lib_.disconnect != nullptr) lib_.disconnect();
  }

  // Sends a text; returns the success JSON (empty on failure or time-out).
  std::string Send(int32_t type, const std::string& target, const std::string& text) {
    size_t sent, failed;
    {
      std::lock_guard<std::mutex> lock(g_in.mu);
      sent = g_in.sent.size();
      failed = g_in.failed.size();
    }
    std::string out(10240, '\0');
    lib_.sendMessage(type, target.c_str(), kText, ("{\"content\":\"" + text + "\"}").c_str(), "",
                     "", nullptr, OnSent, OnFailed, out.data());
    if (!g_in.Wait([&] { return g_in.sent.size() > sent || g_in.failed.size() > failed; }))
      return {};
    std::lock_guard<std::mutex> lock(g_in.mu);
    if (g_in.sent.size() == sent) return {};
    return g_in.sent.back().first;
  }
  bool WaitMessage(const std::string& text, std::chrono::milliseconds limit = 15s) {
    return g_in.Wait([&] { return g_in.HasMessage(text); }, limit);
  }
  // Waits for the general pair's next answer after `before` answers.
  int32_t ResultAfter(size_t before) {
    if (!g_in.Wait([&] { return g_in.results.size() > before; })) return -1;
    std::lock_guard<std::mutex> lock(g_in.mu);
    return g_in.results[before];
  }
  size_t Results() {
    std::lock_guard<std::mutex> lock(g_in.mu);
    return g_in.results.size();
  }
  std::string History(const std::string& target, int32_t type = 1) {
    std::string out(1 << 20, '\0');
    lib_.getHistoryMessagesN(type, target.c_str(), 0, 50, nullptr, 1, out.data(), out.size());
    return out.c_str();
  }

  VeskCloud::testing::TempFolder folder_{"exports_net"};
  std::string dir_;
  lumora::testing::ImServerProcess server_;
  Peer peer_;
  testing::ChatcoreLib lib_;
};

TEST_F(ExportsNetTest, TwoUsersChatThroughTheExports) {
  // Send and receive.
  const std::string sent = Send(1, "bob", "ping:one");
  ASSERT_FALSE(sent.empty());
  EXPECT_FALSE(Field(sent, "messageUid").empty());
  ASSERT_TRUE(WaitMessage("echo:one"));

  // History holds both directions, newest first.
  const std::string history = History("bob");
  const size_t echo_at = history.find("echo:one");
  const size_t ping_at = history.find("ping:one");
  ASSERT_NE(echo_at, std::string::npos) << history;
  ASSERT_NE(ping_at, std::string::npos) << history;
  EXPECT_LT(echo_at, ping_at);

  // Conversation list, unread counts and clearing.
  std::string list(1 << 16, '\0');
  const int32_t types[] = {1};
  lib_.getConversationListN(types, 1, list.data(), list.size());
  EXPECT_NE(std::string(list.c_str()).find("bob"), std::string::npos);
  EXPECT_EQ(lib_.getUnreadCount(1, "bob"), 1);
  EXPECT_EQ(lib_.getTotalUnreadCount(nullptr, 0), 1);
  EXPECT_EQ(lib_.clearUnreadCount(1, "bob"), 1);
  EXPECT_EQ(lib_.getUnreadCount(1, "bob"), 0);

  // Drafts and search.
  EXPECT_EQ(lib_.saveTextMessageDraft(1, "bob", "unsent words"), 1);
  std::string draft(256, '\0');
  lib_.getTextMessageDraftN(1, "bob", draft.data(), draft.size());
  EXPECT_STREQ(draft.c_str(), "unsent words");
  lib_.searchConversationByContentN(types, 1, "echo", list.data(), list.size());
  EXPECT_NE(std::string(list.c_str()).find("bob"), std::string::npos) << list.c_str();

  // Recall of the sent message, then its local deletion.
  size_t before = Results();
  const std::string recall_content = "{\"messageUId\":\"" + Field(sent, "messageUid") + "\"}";
  lib_.recallMessage("QX:RcNtf", recall_content.c_str(), "", std::stoi(Field(sent, "messageId")),
                     "bob", 1, OnOk, OnError);
  EXPECT_EQ(ResultAfter(before), 0);
  const int32_t ids[] = {std::stoi(Field(sent, "messageId"))};
  EXPECT_EQ(lib_.deleteMessages(ids, 1), 1);
  std::string one(10240, '\0');
  lib_.getMessageByIdN(ids[0], one.data(), one.size());
  EXPECT_EQ(Field(one.c_str(), "messageId"), "-1");

  // Chatroom: join, a message answered by the other member, quit.
  before = Results();
  lib_.joinChatroom(kRoom, 100, OnOk, OnError);
  ASSERT_EQ(ResultAfter(before), 0);
  ASSERT_FALSE(Send(4, kRoom, "ping:room").empty());
  EXPECT_TRUE(WaitMessage("echo:room"));
  before = Results();
  lib_.quitChatroom(kRoom, OnOk, OnError);
  EXPECT_EQ(ResultAfter(before), 0);

  // Blacklist.
  before = Results();
  lib_.addToBlacklist("bob", OnOk, OnError);
  EXPECT_EQ(ResultAfter(before), 0);
  lib_.getBlacklistStatus("bob", OnValue, OnError);
  ASSERT_TRUE(g_in.Wait([] { return !g_in.values.empty(); }));
  EXPECT_EQ(g_in.values.back(), 0);  // listed
  before = Results();
  lib_.removeFromBlacklist("bob", OnOk, OnError);
  EXPECT_EQ(ResultAfter(before), 0);

  // Disconnect; the peer's burst arrives while offline and is synced after
  // the reconnect.
  ASSERT_FALSE(Send(1, "bob", "burst:3").empty());
  lib_.disconnect();
  EXPECT_EQ(lib_.getConnectionStatus(), 12);
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(g_in.HasMessage("\\\"b2\\\""));
  lib_.connectWithToken("t-alice", "");
  ASSERT_TRUE(g_in.Wait([] { return g_in.statuses.back() == 0; }));
  for (const char* b : {"\\\"b0\\\"", "\\\"b1\\\"", "\\\"b2\\\""}) EXPECT_TRUE(WaitMessage(b)) << b;
  const std::string after = History("bob");
  // The list nests the message JSON once more, so the text is escaped twice.
  EXPECT_NE(after.find("\\\"b2\\"), std::string::npos) << after;
}

TEST_F(ExportsNetTest, ServerClosingTheLinkReconnectsByItself) {
  {
    std::lock_guard<std::mutex> lock(g_in.mu);
    g_in.statuses.clear();
  }
  ASSERT_TRUE(server_.Command("close"));
  // Lost (11), then connected again (0) after the reconnect delay.
  ASSERT_TRUE(
      g_in.Wait([] { return g_in.statuses.size() >= 2 && g_in.statuses.back() == 0; }, 30s));
  std::lock_guard<std::mutex> lock(g_in.mu);
  EXPECT_EQ(g_in.statuses, (std::vector<int32_t>{11, 0}));
}

// Navigation's openMp decides, per connect, whether a type 8 message needs
// its account's record before it is stored: on a service that says so, one
// from a sender with no account record is delivered but not stored.
TEST_F(ExportsNetTest, NavigationsAccountPullGuardsPublicServiceMessages) {
  lumora::testing::ImServerProcess mp;
  lumora::testing::ImServerProcess::Options o;
  o.users_json = R"({"appKey": "k1", "users": [{"token": "t-alice", "userId": "alice"},)"
                 R"( {"token": "t-carol", "userId": "carol"}]})";
  o.extra_args = {"--open-mp", "on"};
  std::string error;
  ASSERT_TRUE(mp.Start(o, &error)) << error;
  lib_.disconnect();
  lib_.setServerInfo(mp.navi_server().c_str(), "");
  const size_t statuses = g_in.statuses.size();
  lib_.connectWithToken("t-carol", "");
  ASSERT_TRUE(
      g_in.Wait([&] { return g_in.statuses.size() > statuses && g_in.statuses.back() == 0; }));
  ASSERT_TRUE(VeskCloud::LoadPayloadSchema());
  auto up = VeskCloud::NewPayload("UpStreamMessage");
  ASSERT_TRUE(up);
  VeskCloud::SetPayloadField(*up, "sessionId", int64_t{3});
  VeskCloud::SetPayloadField(*up, "classname", std::string(kText));
  VeskCloud::SetPayloadField(*up, "content", std::string("{\"content\":\"from a service\"}"));
  std::string payload;
  ASSERT_EQ(VeskCloud::EncodePayload(*up, &payload), VeskCloud::PayloadStatus::kOk);
  VeskCloud::testing::VmtpTestClient sender(mp.vmtp_port());
  ASSERT_TRUE(sender.SignIn("t-alice"));
  sender.Publish("pmpMsgN", "carol", payload);
  ASSERT_TRUE(WaitMessage("from a service"));
  std::string got;
  {
    std::lock_guard<std::mutex> lock(g_in.mu);
    for (const std::string& m : g_in.messages)
      if (m.find("from a service") != std::string::npos) got = m;
  }
  EXPECT_EQ(Field(got, "conversationType"), "8") << got;
  EXPECT_EQ(Field(got, "messageId"), "0") << got;
  EXPECT_EQ(History("alice", 8).find("from a service"), std::string::npos);
  lib_.disconnect();
}

}  // namespace
}  // namespace VeskIM
