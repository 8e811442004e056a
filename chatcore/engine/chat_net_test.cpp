// Clients in separate processes chatting through the local IM service: each
// process holds one connection (the channel is process-wide), its own store
// and the full command and sync layer. The other clients are this program
// started again in a client role (see main at the end).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chatcore/engine/chat_engine.h"
#include "chatcore/engine/engine_constants.h"
#include "chatcore/platform/testing/temp_folder.h"
#include "chatcore/protocol/connection_channel.h"
#include "chatcore/protocol/engine_client.h"
#include "chatcore/protocol/payload_codec.h"
#include "chatcore/protocol/result_codes.h"
#include "chatcore/protocol/testing/vmtp_test_client.h"
#include "chatcore/store/message_store.h"
#include "testing/child_process.h"
#include "testing/imserver_process.h"

namespace VeskCloud {
namespace {

constexpr const char* kUsers =
    R"({"appKey": "k1", "users": [{"token": "t-alice", "userId": "alice"},)"
    R"( {"token": "t-bob", "userId": "bob"}, {"token": "t-carol", "userId": "carol"}]})";
constexpr int kWaitMs = 30000;

// What a client process saw, kept under a lock and waited on.
class Inbox final : public IMessageListener {
 public:
  struct Item {
    SyncedMessage message;
    bool offline, has_more;
  };
  void OnMessage(const SyncedMessage& m, int, bool offline, bool has_more, int) override {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back({m, offline, has_more});
    cv_.notify_all();
  }
  bool WaitFor(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return items_.size() >= n; });
  }
  std::vector<Item> items() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;
};

struct ConnectBox {
  std::mutex mu;
  std::condition_variable cv;
  int code = -1;
  bool done = false;
};

void OnConnect(int code, const char*, int, int, const char*, void* ctx) {
  auto* box = static_cast<ConnectBox*>(ctx);
  std::lock_guard<std::mutex> lock(box->mu);
  box->code = code;
  box->done = true;
  box->cv.notify_all();
}

// One signed-in client: store, engine client, command and sync layer.
class Client {
 public:
  explicit Client(const std::string& dir) : engine_(&client_, &store_) {
    client_.Init("k1", "lumora", "dev", dir);
    engine_.types().RegisterFlags("QX:TxtMsg", kRegisteredStored | kRegisteredCounted);
    engine_.types().RegisterUnreadBearing("QX:TxtMsg");
    engine_.Start(&inbox_);
  }
  ~Client() {
    client_.Disconnect(ToWire(DisconnectReason::kByUser));
    ConnectionChannel::WaitForWorkers(kWaitMs);
    engine_.Stop();
  }
  // Connects and waits for the first sync to finish.
  bool Connect(const std::string& token, uint16_t port) {
    client_.Connect(token, {{"127.0.0.1", port}}, "", &OnConnect, &box_, false, false);
    std::unique_lock<std::mutex> lock(box_.mu);
    if (!box_.cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return box_.done; }))
      return false;
    if (box_.code != rc::kOk) return false;
    lock.unlock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!engine_.sync().sync_complete() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return engine_.sync().sync_complete();
  }
  // Sends and waits for the acknowledgement; returns the code.
  int Send(const std::string& target, int32_t type, const std::string& text) {
    SendMessageArgs a;
    a.target_id = target;
    a.type = type;
    a.delivery_mode = 3;
    a.object_name = "QX:TxtMsg";
    a.content = "{\"content\":\"" + text + "\"}";
    std::mutex mu;
    std::condition_variable cv;
    int code = -1;
    bool done = false;
    engine_.SendMessage(a, [&](int k, const std::string&, int64_t) {
      std::lock_guard<std::mutex> lock(mu);
      code = k;
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return done; });
    return code;
  }
  int Join(const std::string& room) {
    std::mutex mu;
    std::condition_variable cv;
    int code = -1;
    bool done = false;
    engine_.JoinChatroom(room, -1, false, false, [&](int k) {
      std::lock_guard<std::mutex> lock(mu);
      code = k;
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return done; });
    return code;
  }

  Inbox& inbox() { return inbox_; }
  VeskIM::MessageStore& store() { return store_; }

 private:
  CEngineClient client_;
  VeskIM::MessageStore store_;
  CChatEngine engine_;
  Inbox inbox_;
  ConnectBox box_;
};

// The text of a delivered message's content.
std::string TextOf(const SyncedMessage& m) {
  const std::string key = "\"content\":\"";
  const size_t a = m.content.find(key);
  if (a == std::string::npos) return m.content;
  const size_t b = m.content.find('"', a + key.size());
  return m.content.substr(a + key.size(), b - a - key.size());
}

// The first argument that starts this program in a client role; the role's
// name and its arguments follow.
constexpr const char* kRoleFlag = "--chat-net-role";
// Marks the role's report lines, apart from whatever else reaches its output.
constexpr const char* kLineMark = "chat-net: ";

// A client role's side of the line channel: its standard streams.
class ParentLink {
 public:
  void Write(const std::string& line) {
    std::printf("%s%s\n", kLineMark, line.c_str());
    std::fflush(stdout);
  }
  // One line, or "" at the end of the input.
  std::string Read() {
    char line[512];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return std::string();
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
};

// A client process: this program in a client role, with a line channel each
// way.
class ClientProcess {
 public:
  bool Start(const std::vector<std::string>& role) {
    std::vector<std::string> argv = {lumora::testing::SelfPath(), kRoleFlag};
    argv.insert(argv.end(), role.begin(), role.end());
    std::string error;
    const bool started = child_.Start(argv, {}, &error);
    EXPECT_TRUE(started) << error;
    return started;
  }
  void Write(const std::string& line) { child_.WriteLine(line); }
  // One report line, or "" after the time-out or the end of the output.
  std::string Read(int ms = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      std::string line;
      if (left <= 0 || !child_.ReadLine(&line, static_cast<int>(left))) return std::string();
      if (line.rfind(kLineMark, 0) == 0) return line.substr(std::strlen(kLineMark));
    }
  }
  // Reads lines up to "done"; returns them without it.
  std::vector<std::string> ReadUntilDone() {
    std::vector<std::string> lines;
    for (std::string l = Read(); !l.empty() && l != "done"; l = Read()) lines.push_back(l);
    return lines;
  }
  int Wait() { return child_.Wait(kWaitMs); }

 private:
  lumora::testing::ChildProcess child_;
};

// Signs in, says "ready", waits for `expect` messages and reports each as
// "m <text> <offline> <has_more> <id>", then its unread count from `peer`.
int ReceiverRole(ParentLink& io, const std::string& dir, uint16_t port, const std::string& user,
                 size_t expect, const std::string& peer) {
  Client c(dir);
  if (!c.Connect("t-" + user, port)) return 2;
  io.Write("ready");
  c.inbox().WaitFor(expect, kWaitMs);
  // Anything beyond the expected count would show up here.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const auto& it : c.inbox().items()) {
    char line[512];
    std::snprintf(line, sizeof line, "m %s %d %d %lld", TextOf(it.message).c_str(),
                  it.offline ? 1 : 0, it.has_more ? 1 : 0, static_cast<long long>(it.message.id));
    io.Write(line);
  }
  io.Write("unread " + std::to_string(c.store().GetUnreadCount(peer, 1)));
  io.Write("done");
  return 0;
}

// Joins "room1", says "joined", sends once told "go" and reports what the
// other two members sent.
int MemberRole(ParentLink& io, const std::string& dir, uint16_t port, const std::string& user) {
  Client c(dir);
  if (!c.Connect("t-" + user, port)) return 2;
  if (c.Join("room1") != 0) return 3;
  io.Write("joined");
  if (io.Read() != "go") return 4;
  if (c.Send("room1", 4, "from-" + user) != 0) return 5;
  c.inbox().WaitFor(2, kWaitMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const auto& it : c.inbox().items()) io.Write("m " + TextOf(it.message) + " 0 0 1");
  io.Write("done");
  return 0;
}

// The role named after kRoleFlag: "receiver DIR PORT USER EXPECT PEER" or
// "member DIR PORT USER". Returns the process's exit status.
int RunRole(const std::vector<std::string>& args) {
  constexpr int kUsage = 64;
  if (args.size() < 4 || !LoadPayloadSchema()) return kUsage;
  ParentLink io;
  const uint16_t port = static_cast<uint16_t>(std::stoi(args[2]));
  if (args[0] == "receiver" && args.size() == 6)
    return ReceiverRole(io, args[1], port, args[3], std::stoul(args[4]), args[5]);
  if (args[0] == "member" && args.size() == 4) return MemberRole(io, args[1], port, args[3]);
  return kUsage;
}

class ChatNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadPayloadSchema());
    lumora::testing::ImServerProcess::Options o;
    o.users_json = kUsers;
    std::string error;
    ASSERT_TRUE(server_.Start(o, &error)) << error;
    ASSERT_TRUE(folder_.valid());
    root_ = folder_.path();
  }
  void TearDown() override { server_.Stop(); }
  std::string Dir(const std::string& user) {
    const std::string d = root_ + "/" + user + "/";
    std::filesystem::create_directories(d);
    return d;
  }
  std::vector<std::string> ReceiverArgs(const std::string& user, size_t expect,
                                        const std::string& peer) {
    return {
        "receiver", Dir(user), std::to_string(server_.vmtp_port()), user, std::to_string(expect),
        peer};
  }
  std::vector<std::string> MemberArgs(const std::string& user) {
    return {"member", Dir(user), std::to_string(server_.vmtp_port()), user};
  }

  lumora::testing::ImServerProcess server_;
  testing::TempFolder folder_{"chat_net"};
  std::string root_;
};

struct Seen {
  std::vector<std::string> texts;
  int offline = 0, has_more = 0, stored = 0;
  int unread = -1;
};

Seen Parse(const std::vector<std::string>& lines) {
  Seen s;
  for (const std::string& l : lines) {
    char text[256];
    int off = 0, more = 0;
    long long id = 0;
    if (std::sscanf(l.c_str(), "m %255s %d %d %lld", text, &off, &more, &id) == 4) {
      s.texts.push_back(text);
      s.offline += off;
      s.has_more += more;
      s.stored += id > 0 ? 1 : 0;
    } else {
      std::sscanf(l.c_str(), "unread %d", &s.unread);
    }
  }
  return s;
}

std::vector<std::string> Numbered(const std::string& prefix, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i));
  return v;
}

TEST_F(ChatNetTest, LiveMessagesArriveOnceInOrderStoredAndCounted) {
  constexpr int kCount = 30;
  ClientProcess bob;
  ASSERT_TRUE(bob.Start(ReceiverArgs("bob", kCount, "alice")));
  ASSERT_EQ(bob.Read(), "ready");

  Client alice(Dir("alice"));
  ASSERT_TRUE(alice.Connect("t-alice", server_.vmtp_port()));
  for (const std::string& t : Numbered("live", kCount)) ASSERT_EQ(alice.Send("bob", 1, t), 0);

  const Seen seen = Parse(bob.ReadUntilDone());
  EXPECT_EQ(bob.Wait(), 0);
  EXPECT_EQ(seen.texts, Numbered("live", kCount));
  EXPECT_EQ(seen.stored, kCount);
  EXPECT_EQ(seen.unread, kCount);
  EXPECT_EQ(seen.offline, 0);
}

TEST_F(ChatNetTest, OfflineMessagesArriveThroughPagedPullsAfterConnecting) {
  constexpr int kCount = 25;
  ASSERT_TRUE(server_.Command("page-size 10"));
  {
    Client alice(Dir("alice"));
    ASSERT_TRUE(alice.Connect("t-alice", server_.vmtp_port()));
    for (const std::string& t : Numbered("off", kCount)) ASSERT_EQ(alice.Send("bob", 1, t), 0);
  }
  ClientProcess bob;
  ASSERT_TRUE(bob.Start(ReceiverArgs("bob", kCount, "alice")));
  ASSERT_EQ(bob.Read(), "ready");
  const Seen seen = Parse(bob.ReadUntilDone());
  EXPECT_EQ(bob.Wait(), 0);
  EXPECT_EQ(seen.texts, Numbered("off", kCount));
  EXPECT_EQ(seen.stored, kCount);
  EXPECT_EQ(seen.unread, kCount);
  // Sent before bob connected; the first two pages of 10 said more follow.
  EXPECT_EQ(seen.offline, kCount);
  EXPECT_EQ(seen.has_more, 20);
}

TEST_F(ChatNetTest, PushLostToACorruptStreamIsPulledAndTheNextPushSkipsNothing) {
  ClientProcess bob;
  ASSERT_TRUE(bob.Start(ReceiverArgs("bob", 2, "alice")));
  ASSERT_EQ(bob.Read(), "ready");
  // A raw client, so no acknowledgement to alice is the packet corrupted.
  testing::VmtpTestClient alice(server_.vmtp_port());
  ASSERT_TRUE(alice.SignIn("t-alice"));
  auto text = [](const std::string& t) {
    auto m = NewPayload("UpStreamMessage");
    std::string out;
    if (!m || SetPayloadField(*m, "sessionId", int64_t{3}) != PayloadStatus::kOk ||
        SetPayloadField(*m, "classname", std::string("QX:TxtMsg")) != PayloadStatus::kOk ||
        SetPayloadField(*m, "content", "{\"content\":\"" + t + "\"}") != PayloadStatus::kOk ||
        EncodePayload(*m, &out) != PayloadStatus::kOk)
      ADD_FAILURE() << t;
    return out;
  };
  // The push of "first" reaches bob with a wrong checksum.
  ASSERT_TRUE(server_.Command("corrupt-checksum"));
  alice.Publish("ppMsgP", "bob", text("first"), 0);
  const uint16_t id = alice.Publish("ppMsgP", "bob", text("second"));
  ASSERT_TRUE(alice.WaitForAck(kVmtpPubAck, id).has_value());

  const Seen seen = Parse(bob.ReadUntilDone());
  EXPECT_EQ(bob.Wait(), 0);
  std::vector<std::string> texts = seen.texts;
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(seen.stored, 2);
  EXPECT_EQ(seen.unread, 2);
}

TEST_F(ChatNetTest, ChatroomOfThreeDeliversEveryMessageToTheOtherTwo) {
  const uint16_t port = server_.vmtp_port();
  ClientProcess bob, carol;
  ASSERT_TRUE(bob.Start(MemberArgs("bob")));
  ASSERT_TRUE(carol.Start(MemberArgs("carol")));
  ASSERT_EQ(bob.Read(), "joined");
  ASSERT_EQ(carol.Read(), "joined");
  Client alice(Dir("alice"));
  ASSERT_TRUE(alice.Connect("t-alice", port));
  ASSERT_EQ(alice.Join("room1"), 0);
  bob.Write("go");
  carol.Write("go");
  ASSERT_EQ(alice.Send("room1", 4, "from-alice"), 0);
  ASSERT_TRUE(alice.inbox().WaitFor(2, kWaitMs));

  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const Seen b = Parse(bob.ReadUntilDone());
  const Seen c = Parse(carol.ReadUntilDone());
  EXPECT_EQ(bob.Wait(), 0);
  EXPECT_EQ(carol.Wait(), 0);
  std::vector<std::string> a;
  for (const auto& it : alice.inbox().items()) a.push_back(TextOf(it.message));
  EXPECT_EQ(sorted(a), (std::vector<std::string>{"from-bob", "from-carol"}));
  EXPECT_EQ(sorted(b.texts), (std::vector<std::string>{"from-alice", "from-carol"}));
  EXPECT_EQ(sorted(c.texts), (std::vector<std::string>{"from-alice", "from-bob"}));
}

}  // namespace
}  // namespace VeskCloud

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == VeskCloud::kRoleFlag) {
    const int status = VeskCloud::RunRole(std::vector<std::string>(argv + 2, argv + argc));
    // As a forked child would: no static teardown after the client is gone.
    std::fflush(stdout);
    std::_Exit(status);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
