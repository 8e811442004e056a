// Connection lifecycle against a scriptable local server. Time-outs run at
// full scale where that stays under a minute.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "chatcore/platform/os_file.h"
#include "chatcore/platform/os_thread.h"
#include "chatcore/platform/os_time.h"
#include "chatcore/protocol/connection_channel.h"
#include "chatcore/protocol/connection_config.h"
#include "chatcore/protocol/engine_client.h"
#include "chatcore/protocol/result_codes.h"
#include "chatcore/protocol/testing/fake_vmtp_server.h"
#include "chatcore/protocol/testing/test_util.h"
#include "chatcore/protocol/vmtp_constants.h"

namespace VeskCloud {
namespace {

using testing::FakeServerOptions;
using testing::FakeVmtpServer;

// One recorded outcome with the time it arrived.
struct Outcome {
  // Stays -1 until a result is recorded, so the default Outcome that ConnectAndWait returns on a
  // time-out cannot pass for code 0.
  int code = -1;
  // Depends on who records it: the socket error for a connect or an attempt, the answer's size for
  // a TestCommand, the message id for an incoming publish.
  int detail = 0;
  // Milliseconds for a connect result; Hooks::OnPublish stores the dup flag here as 1 or 0.
  int elapsed = 0;
  std::string text;
  // The user for a connect result, but the message uid for commands and incoming publishes.
  std::string user_id;
  uint64_t at_ms = 0;
};

// Collects outcomes from any thread and lets the test wait for them.
class Inbox {
 public:
  // Stamps the time before taking the lock, so waiting for the mutex does not shift the times that
  // the tests compare.
  void Put(Outcome o) {
    o.at_ms = os::MonotonicMs();
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(o));
    cv_.notify_all();
  }
  // Counts everything held since the last Clear, including outcomes that came before the call, so
  // a test cannot miss one by waiting late. Returns false when the time runs out.
  bool WaitCount(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return items_.size() >= n; });
  }
  // Returns a copy, so the test can walk it without the lock while other threads go on adding.
  std::vector<Outcome> items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Outcome> items_;
};

// Gathers the uid and the answer as they come and folds them into one Outcome when the result
// arrives, so both must be delivered before OnResult to show up in the inbox.
class TestCommand : public ICallback {
 public:
  explicit TestCommand(Inbox* inbox) : inbox_(inbox) {}
  void OnMessageUid(const std::string& uid) override { uid_ = uid; }
  void OnAnswerPayload(const uint8_t* data, size_t len) override {
    payload_.assign(data, data + len);
  }
  void OnResult(int code, const std::string& time_text) override {
    Outcome o;
    o.code = code;
    o.text = time_text;
    o.user_id = uid_;
    o.detail = static_cast<int>(payload_.size());
    inbox_->Put(o);
  }
  std::vector<uint8_t> payload_;

 private:
  Inbox* inbox_;
  std::string uid_;
};

// The channel owns what it is given: a test that reads its command after
// the result lends it through this forwarder, which the channel frees.
class Lent final : public ICallback {
 public:
  // Holds a plain pointer, so freeing the forwarder leaves the command itself alive.
  explicit Lent(ICallback* command) : command_(command) {}
  void OnMessageUid(const std::string& uid) override { command_->OnMessageUid(uid); }
  void OnAnswerPayload(const uint8_t* data, size_t len) override {
    command_->OnAnswerPayload(data, len);
  }
  void OnResult(int code, const std::string& time_text) override {
    command_->OnResult(code, time_text);
  }

 private:
  ICallback* command_;
};

// The caller keeps ownership of the command and must keep it alive until its result has come; the
// tests wait on the inbox before their TestCommand leaves scope.
std::unique_ptr<ICallback> Lend(ICallback* command) { return std::make_unique<Lent>(command); }

// Plays every listener the engine has in one object. Callbacks can come from the worker thread
// while the test reads, so the vectors opened, syncs and stats are guarded by the mutex, the
// counters are atomic, and each Inbox does its own locking.
class Hooks : public IUserStore,
              public ISessionStarter,
              public IConnectionStatusListener,
              public IConnectionObserver,
              public IMessageHandler {
 public:
  void OnPublish(const std::string& topic, const std::string& target, int qos,
                 const uint8_t* payload, size_t len, const AckRecord& ack) override {
    Outcome o;
    o.code = qos;
    o.text = topic + "|" + target + "|" + std::to_string(len);
    o.detail = ack.message_id;
    o.elapsed = ack.dup ? 1 : 0;
    o.user_id = ack.message_uid;
    (void)payload;
    published.Put(o);
  }
  Inbox published;
  void OnStreamDropped() override { drops++; }
  std::atomic<int> drops{0};
  bool Open(const std::string& user_id, const std::string& folder) override {
    std::lock_guard<std::mutex> lock(mutex);
    opened.push_back(user_id + "@" + folder);
    // With open_ok false the store refuses to open, which lets a test turn an accepted connect
    // into a failure.
    return open_ok;
  }
  void Close() override {}
  void PullPublicAccounts() override { pulls++; }
  void StartSync(int flag) override { syncs.push_back(flag); }
  void ClearSyncComplete() override {}
  void ClearJoinedChatrooms() override {}
  void OnConnectionCode(int code, int detail, const std::string& text) override {
    Outcome o;
    o.code = code;
    o.detail = detail;
    o.text = text;
    codes.Put(o);
  }
  void OnStatistics(const StatisticsRecord& r) override {
    std::lock_guard<std::mutex> lock(mutex);
    stats.push_back(r);
  }
  void OnConnectAttempt(const ServerAddress& a, bool ok) override {
    Outcome o;
    // Inverted on purpose of the code convention: 0 means the attempt connected and 1 that it
    // failed, with the socket error in detail.
    o.code = ok ? 0 : 1;
    o.detail = a.attempt_error;
    attempts.Put(o);
  }

  std::mutex mutex;
  std::vector<std::string> opened;
  bool open_ok = true;
  std::atomic<int> pulls{0};
  std::vector<int> syncs;
  std::vector<StatisticsRecord> stats;
  Inbox codes;
  Inbox attempts;
};

// The context is the Inbox given to Connect, which must therefore live until the result has come.
void OnConnectResult(int code, const char* user_id, int detail, int elapsed, const char* extra,
                     void* context) {
  Outcome o;
  o.code = code;
  o.user_id = user_id;
  o.detail = detail;
  o.elapsed = elapsed;
  o.text = extra;
  static_cast<Inbox*>(context)->Put(o);
}

// Runs a real client against a fake server on the local machine. The current channel, the time
// scale and the pending-connect state belong to the process, not to the fixture, so whatever a
// test leaves behind would reach the next one; TearDown has to end and reset them.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folders.
    dir_ = ::testing::TempDir() + "vmtp_conn_" + std::to_string(::getpid());
    client_.Init("appkey", "lumora", "dev-1", dir_);
    EngineHooks h;
    h.store = &hooks_;
    h.session = &hooks_;
    h.status = &hooks_;
    h.observer = &hooks_;
    h.messages = &hooks_;
    // Must come before Connect: a race takes its observer from the hooks once, when it starts.
    client_.SetHooks(h);
    client_.SetDeviceInfo("acme|m-1|linux|wifi|none");
  }
  // Tests that loop over cases also call this between them, so it must bear being run again when
  // no channel and no server are left.
  void TearDown() override {
    client_.Disconnect(ToWire(DisconnectReason::kInternal));
    server_.reset();
    // A worker uses client_ and the hooks until it ends, so none may outlive the fixture. The 20 s
    // leave room for a full 10 s disconnect grace.
    EXPECT_TRUE(ConnectionChannel::WaitForWorkers(20000));
    // Reset after the wait, so that no running worker sees its time-outs change length midway.
    SetConnectionTimeScaleForTest(1.0);
    ConnectCallback::Instance().Reset();
  }

  void Start(FakeServerOptions options) { server_ = std::make_unique<FakeVmtpServer>(options); }
  // Needs Start first, since server_ is null until then.
  std::vector<ServerAddress> Servers() { return {{"127.0.0.1", server_->port()}}; }
  void Connect(std::vector<ServerAddress> servers) {
    // Taken before the call, so the time of the first attempt, which starts at once, measures
    // close to 0.
    started_ms_ = os::MonotonicMs();
    client_.Connect("tok-1", servers, "", &OnConnectResult, &results_, true, false);
  }
  Outcome ConnectAndWait(int timeout_ms = 5000) {
    Connect(Servers());
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(results_.WaitCount(1, timeout_ms));
    // Reads the oldest outcome, so a test that connects more than once must clear results_ in
    // between or it would get the earlier result again.
    return results_.items().empty() ? Outcome{} : results_.items()[0];
  }

  std::string dir_;
  Hooks hooks_;
  CEngineClient client_;
  std::unique_ptr<FakeVmtpServer> server_;
  Inbox results_;
  Inbox commands_;
  uint64_t started_ms_ = 0;
  testing::LogRecorder log_;
};

// A refused attempt does not bring the next one forward: starts stay 2000 ms apart even though
// each refusal is immediate. The race is lost when the third attempt fails at about 4000 ms, and
// that is when the one result arrives.
TEST_F(ConnectionTest, ThreeRefusingServersRaceEveryTwoSecondsThen32061) {
  std::vector<ServerAddress> servers;
  for (int i = 0; i < 3; ++i) servers.push_back({"127.0.0.1", testing::RefusingPort()});
  Connect(servers);
  ASSERT_TRUE(results_.WaitCount(1, 10000));
  const auto attempts = hooks_.attempts.items();
  ASSERT_EQ(attempts.size(), 3u);
  const uint64_t expected[] = {0, 2000, 4000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(attempts[i].code, 1);
    // The Winsock number for a refused connection; ReportFailure turns the last such error into
    // kConnectionRefused.
    EXPECT_EQ(attempts[i].detail, 10061);
    EXPECT_NEAR(static_cast<double>(attempts[i].at_ms - started_ms_), expected[i], 400) << i;
  }
  const Outcome r = results_.items()[0];
  EXPECT_EQ(r.code, rc::kConnectionRefused);
  EXPECT_EQ(r.detail, 10061);
  EXPECT_NEAR(static_cast<double>(r.at_ms - started_ms_), 4000, 400);
  std::lock_guard<std::mutex> lock(hooks_.mutex);
  // One record for the whole race, not one per attempt. It keeps the general kConnectFailed, while
  // the connect callback hears the more exact kConnectionRefused.
  ASSERT_EQ(hooks_.stats.size(), 1u);
  EXPECT_EQ(hooks_.stats[0].code, rc::kConnectFailed);
  EXPECT_EQ(hooks_.stats[0].event, "P-rttcp-E");
  EXPECT_EQ(hooks_.stats[0].category, "CON");
}

// Follows one accepted connect through everything it sets off: the result, the store's folder, the
// sync, the public accounts and the fields of the CONNECT packet.
TEST_F(ConnectionTest, AcceptedConnectOpensStoreSyncsAndSendsConnectFields) {
  Start({});
  const Outcome r = ConnectAndWait();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.user_id, "user1");
  EXPECT_TRUE(client_.connected());
  EXPECT_EQ(client_.connect_time(), 1700000000000);
  {
    std::lock_guard<std::mutex> lock(hooks_.mutex);
    ASSERT_EQ(hooks_.opened.size(), 1u);
    const std::string sep(1, os::kPathSeparator);
    // The folder is built from the base folder, the app key and the user id the server answered
    // with, and ends in a separator.
    EXPECT_EQ(hooks_.opened[0], "user1@" + dir_ + sep + "appkey" + sep + "user1" + sep);
    EXPECT_EQ(hooks_.syncs, std::vector<int>{1});
  }
  EXPECT_EQ(hooks_.pulls.load(), 1);
  ASSERT_TRUE(server_->WaitForType(kVmtpConnect, 1, 1000));
  for (const auto& e : server_->events()) {
    if (e.type == kVmtpConnect) {
      // The hyphen inside the device info arrives as an underscore, m-1 becoming m_1, while the
      // hyphens after PC and before 2.9.4 stay.
      EXPECT_EQ(e.detail, "dev-1|appkey|tok-1|PC-acme|m_1|linux|wifi|none-2.9.4");
    }
  }
  // A successful connect is told to the connect callback alone; the status listener stays silent.
  EXPECT_EQ(hooks_.codes.size(), 0u);
}

// One case for each branch of PongTimeoutForRoundTrip: 1200 ms falls under the 3000 ms floor, 3000
// ms is doubled to 6000, and 7000 ms hits the 10000 ms cap.
TEST_F(ConnectionTest, PongTimeOutFollowsTheConnectRoundTrip) {
  struct Case {
    int delay_ms;
    int pong;
  } cases[] = {{1200, 3000}, {3000, 6000}, {7000, 10000}};
  for (const Case& c : cases) {
    FakeServerOptions o;
    o.connack_delay_ms = c.delay_ms;
    Start(o);
    // Drops the previous case's lines, so the search below finds the time-out of this connect.
    log_.Clear();
    const Outcome r = ConnectAndWait(c.delay_ms + 5000);
    EXPECT_EQ(r.code, 0);
    EXPECT_NEAR(r.elapsed, c.delay_ms, 300);
    long pong = -1;
    for (const auto& line : log_.lines()) {
      // True only for a line that starts with the prefix; the pong time-out is the number after
      // its last comma.
      if (line.rfind("P-reason-C;;;connectack;;;b:", 0) == 0) {
        pong = std::strtol(line.c_str() + line.rfind(',') + 1, nullptr, 10);
      }
    }
    // The measured round trip runs a few ms over the server's delay.
    EXPECT_NEAR(pong, c.pong, c.pong == 6000 ? 300 : 0) << c.delay_ms;
    // Ends this case's channel before the next connect; the fixture's own call at the end then
    // finds nothing left to stop.
    TearDown();
    results_.Clear();
  }
}

// The server accepts the link but never answers CONNECT, so only CheckConnAck can end the wait.
TEST_F(ConnectionTest, MissingConnAckGives31000AfterTenSeconds) {
  FakeServerOptions o;
  o.send_connack = false;
  Start(o);
  const Outcome r = ConnectAndWait(15000);
  EXPECT_EQ(r.code, rc::kConnackTimeout);
  // The worker looks at the time-out once per select tick of up to 1000 ms, so the result may come
  // about a second after the 10000 ms are over.
  EXPECT_NEAR(static_cast<double>(r.at_ms - started_ms_), 10000, 1300);
  EXPECT_TRUE(log_.Has("P-reason-C;;;check_connect;;;timeout"));
  std::lock_guard<std::mutex> lock(hooks_.mutex);
  ASSERT_FALSE(hooks_.stats.empty());
  EXPECT_EQ(hooks_.stats.back().event, "P-rtcon-E");
}

TEST_F(ConnectionTest, EveryRefusalStatusMapsToItsCode) {
  struct Case {
    uint16_t status;
    int code;
    const char* log;
  } cases[] = {
      {1, rc::kVersionIncorrect, "version incorrect"},
      {2, rc::kIdReject, "id reject"},
      {3, rc::kServerUnavailable, "server unavaliable"},
      {4, rc::kBadCredentials, "username/password error"},
      {5, rc::kNotAuthorized, "not authorized"},
      {6, rc::kRedirect, "redirect"},
      {7, rc::kPackageNameInvalid, "package name invalid"},
      {8, rc::kAppBlocked, "APP blocked/deleted"},
      {9, rc::kUserBlocked, "user blocked"},
      {10, rc::kTokenExpired, "token expire"},
      {11, rc::kDeviceError, "device error"},
      {13, rc::kLoginOtherDevice, "login other device"},
  };
  for (const Case& c : cases) {
    FakeServerOptions o;
    o.connack_status = c.status;
    Start(o);
    // Without this a line logged for an earlier status could satisfy the check below.
    log_.Clear();
    const Outcome r = ConnectAndWait();
    EXPECT_EQ(r.code, c.code) << c.status;
    EXPECT_TRUE(log_.Has(std::string("P-reason-C;;;connectack;;;") + c.log)) << c.status;
    // This case also checks that the text sent with the refusal reaches the connect callback.
    if (c.status == 13) {
      EXPECT_EQ(r.text, "pc:elsewhere");
    }
    EXPECT_FALSE(client_.connected());
    TearDown();
    results_.Clear();
  }
}

// The delayed CONNACK keeps the first connect pending for 800 ms. The second must be turned away
// before it reaches ConnectionChannel::Create, which would destroy the channel the first one is
// waiting on.
TEST_F(ConnectionTest, SecondConnectWhilePendingGets30015AndFirstCompletes) {
  FakeServerOptions o;
  o.connack_delay_ms = 800;
  Start(o);
  Connect(Servers());
  Inbox second;
  client_.Connect("tok-2", Servers(), "", &OnConnectResult, &second, false, false);
  // The 100 ms are far below the 800 ms delay, so the refusal cannot have waited for the first
  // connect to finish.
  ASSERT_TRUE(second.WaitCount(1, 100));
  EXPECT_EQ(second.items()[0].code, rc::kConnectPending);
  ASSERT_TRUE(results_.WaitCount(1, 5000));
  EXPECT_EQ(results_.items()[0].code, 0);
  // A single CONNECT at the server shows that the second call opened no link of its own.
  EXPECT_EQ(server_->CountType(kVmtpConnect), 1);
}

// A QoS 0 publish has no acknowledgement to wait for, so SendOnCurrent ends its command on the
// calling thread. The QoS 1 command goes into the waiting table and ends when the PUBACK brings
// its uid and time.
TEST_F(ConnectionTest, PublishQos0CompletesAtOnceQos1WaitsForPubAck) {
  Start({});
  ASSERT_EQ(ConnectAndWait().code, 0);
  TestCommand q0(&commands_), q1(&commands_);
  const uint8_t payload[] = {1, 2};
  ConnectionChannel::Publish("ppMsgP", "u2", 0, payload, 2, Lend(&q0));
  ASSERT_EQ(commands_.size(), 1u);  // on this thread, before returning
  EXPECT_EQ(commands_.items()[0].code, 0);
  ConnectionChannel::Publish("ppMsgP", "u2", 1, payload, 2, Lend(&q1));
  ASSERT_TRUE(commands_.WaitCount(2, 3000));
  const Outcome ack = commands_.items()[1];
  EXPECT_EQ(ack.code, 0);
  EXPECT_EQ(ack.text, "1700000000007");
  EXPECT_EQ(ack.user_id, "UID-7");
  // The result of a QoS 0 publish only says it was sent, so wait for both packets to reach the
  // server before reading its events.
  ASSERT_TRUE(server_->WaitForType(kVmtpPublish, 2, 1000));
  for (const auto& e : server_->events()) {
    if (e.type == kVmtpPublish) {
      EXPECT_TRUE(e.signature_ok);
    }
  }
  // The send lines count the caller's payload bytes, not the framed packet.
  EXPECT_TRUE(log_.Has("P-reason-C;;;send_publish;;;len:2,qos:0,msgid:1,method:ppMsgP"));
  // Message ids run on across kinds of request: the QoS 0 publish took 1, this one 2, and the
  // query below takes 3.
  EXPECT_TRUE(log_.Has("P-reason-C;;;send_publish;;;len:2,qos:1,msgid:2,method:ppMsgP"));
  TestCommand q(&commands_);
  ConnectionChannel::Query("qryX", "", payload, 2, Lend(&q));
  ASSERT_TRUE(commands_.WaitCount(3, 3000));  // answered before q goes away
  EXPECT_TRUE(log_.Has("P-reason-C;;;send_query;;;len:2,qos:1,msgid:3,method:qryX"));
}

// No connect was made, so there is no current channel and SendOnCurrent answers by itself before
// the call returns; hence no wait before the count.
TEST_F(ConnectionTest, NoChannelOrNoConnectionGives30001) {
  TestCommand cmd(&commands_);
  ConnectionChannel::Query("qryX", "", nullptr, 0, Lend(&cmd));
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_EQ(commands_.items()[0].code, rc::kChannelUnavailable);
  EXPECT_TRUE(log_.Has("P-reason-C;;;send_query;;;channel destroyed"));
}

// Both directions are compared with the plain bytes: the server must see the caller's 33 bytes and
// the command must receive the server's 40, so whatever the cipher adds on the link has to be gone
// at both ends.
TEST_F(ConnectionTest, CipherKindOneEndToEnd) {
  FakeServerOptions o;
  o.cipher = true;
  o.query_answer = std::vector<uint8_t>(40, 0x5a);
  Start(o);
  ASSERT_EQ(ConnectAndWait().code, 0);
  TestCommand cmd(&commands_);
  const std::vector<uint8_t> payload(33, 0x11);
  ConnectionChannel::Query("qryInfo", "t", payload.data(), payload.size(), Lend(&cmd));
  ASSERT_TRUE(commands_.WaitCount(1, 3000));
  EXPECT_EQ(commands_.items()[0].code, 0);
  EXPECT_EQ(commands_.items()[0].text, "1700000001");
  EXPECT_EQ(cmd.payload_, std::vector<uint8_t>(40, 0x5a));
  // The client confirms an answer with a packet of its own, which may reach the server after the
  // command has its result.
  ASSERT_TRUE(server_->WaitForType(kVmtpQueryCon, 1, 1000));
  for (const auto& e : server_->events()) {
    if (e.type == kVmtpQuery) {
      EXPECT_TRUE(e.signature_ok);
      EXPECT_EQ(e.payload, payload);
    }
  }
}

TEST_F(ConnectionTest, UnansweredQueryTimesOutAfterThirtySecondsAndPings) {
  FakeServerOptions o;
  o.answer_queries = false;
  Start(o);
  ASSERT_EQ(ConnectAndWait().code, 0);
  TestCommand cmd(&commands_);
  // Stamped before the query is sent, so the measured wait cannot come out shorter than the real
  // one.
  const uint64_t sent = os::MonotonicMs();
  ConnectionChannel::Query("qryX", "", nullptr, 0, Lend(&cmd));
  ASSERT_TRUE(commands_.WaitCount(1, 40000));
  const Outcome r = commands_.items()[0];
  EXPECT_EQ(r.code, rc::kResponseTimeout);
  const double waited = static_cast<double>(r.at_ms - sent);
  // AckWaitExpired needs more than 30000 ms, and the table is scanned once per tick of up to 1000
  // ms, so the result falls between 30000 and a little over 31000 ms.
  EXPECT_GE(waited, 30000);
  EXPECT_LE(waited, 31500);
  EXPECT_TRUE(log_.HasPrefix("P-reason-C;;;scan_map;;;"));
  // A PINGREQ follows the time-out. The regular ones come every 15 s, and the
  // one due at 30 s may land just before the report, so wait for one at or
  // after the report rather than for a count.
  const auto pingAfterReport = [&] {
    for (const auto& e : server_->events()) {
      // The 50 ms let a ping count that went out just before the command's outcome was stamped.
      if (e.type == kVmtpPingReq && e.at_ms + 50 >= r.at_ms) return true;
    }
    return false;
  };
  bool after = pingAfterReport();
  for (int waitedMs = 0; !after && waitedMs < 2000; waitedMs += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = pingAfterReport();
  }
  EXPECT_TRUE(after);
  std::lock_guard<std::mutex> lock(hooks_.mutex);
  ASSERT_FALSE(hooks_.stats.empty());
  EXPECT_EQ(hooks_.stats.back().event, "P-rtmsg-E");
  EXPECT_EQ(hooks_.stats.back().topic, "qryX");
  EXPECT_EQ(hooks_.stats.back().session_tag, "tag-1");
}

// The answer comes in 50 pieces of 4096 bytes, 100 ms apart, so it takes about 5 s and outlasts
// the 3 s time-out. It can complete only if the waiting table is not expired while it arrives.
TEST_F(ConnectionTest, NoTimeOutWhileALargeAnswerArrives) {
  SetConnectionTimeScaleForTest(0.1);  // 3 s acknowledgement time-out
  FakeServerOptions o;
  o.answer_queries = false;
  o.large_bytes = 200 * 1024;
  o.piece_bytes = 4096;
  o.piece_delay_ms = 100;  // about 5 s for the whole answer
  Start(o);
  ASSERT_EQ(ConnectAndWait().code, 0);
  TestCommand large(&commands_), other(&commands_);
  const uint64_t sent = os::MonotonicMs();
  ConnectionChannel::Query("qryLarge", "", nullptr, 0, Lend(&large));
  // Never answered, and waiting in the table all through the large transfer; it shows what the
  // transfer does to another request's clock.
  ConnectionChannel::Query("qryOther", "", nullptr, 0, Lend(&other));
  ASSERT_TRUE(commands_.WaitCount(2, 20000));
  const auto items = commands_.items();
  EXPECT_EQ(items[0].code, 0);  // the large answer, complete
  EXPECT_EQ(large.payload_.size(), 200u * 1024u);
  // Well past the 3 s limit, which proves that the answer really did outlast the time-out.
  EXPECT_GE(items[0].at_ms - sent, 4000u);
  EXPECT_EQ(items[1].code, rc::kResponseTimeout);
  // The other request's clock restarts when the large answer ends.
  EXPECT_GE(items[1].at_ms, items[0].at_ms + 2900);
  EXPECT_TRUE(log_.Has("P-reason-C;;;large_packet;;;begin"));
  EXPECT_TRUE(log_.Has("P-reason-C;;;large_packet;;;large message end"));
  // At this scale the ping interval is 1.5 s and passes several times during the transfer, so a
  // pong check that ignored the transfer could have ended the link.
  EXPECT_EQ(hooks_.codes.size(), 0u);  // no pong time-out either
  // Prints the status codes and the related log lines when a check has failed, as the order of
  // events is hard to tell from the failed check alone.
  if (HasFailure()) {
    for (const auto& c : hooks_.codes.items())
      std::printf("code %d at %llu\n", c.code, (unsigned long long)(c.at_ms - sent));
    for (const auto& l : log_.lines()) {
      if (l.find("large") != std::string::npos || l.find("scan") != std::string::npos ||
          l.find("pong") != std::string::npos || l.find("ping") != std::string::npos ||
          l.find("queryack") != std::string::npos || l.find("disconnect") != std::string::npos)
        std::printf("%llu %s\n", (unsigned long long)(os::MonotonicMs() - sent), l.c_str());
    }
  }
}

// After the connect has its result, the end of a link is told to the status listener instead. A
// DISCONNECT packet brings a reason and a text; a plain close brings neither and maps to
// kSocketDisconnected.
TEST_F(ConnectionTest, ServerDisconnectReasonsAndLinkClose) {
  struct Case {
    int reason;  // 0: close the link instead
    int code;
  } cases[] = {{ToWire(DisconnectReason::kOtherSession), rc::kKickedOtherSession},
               {ToWire(DisconnectReason::kServerKick), rc::kKickedByServer},
               {0, rc::kSocketDisconnected}};
  for (const Case& c : cases) {
    Start({});
    ASSERT_EQ(ConnectAndWait().code, 0);
    if (c.reason != 0) {
      server_->PushDisconnect(static_cast<uint16_t>(c.reason), "bye");
    } else {
      server_->CloseLinks();
    }
    ASSERT_TRUE(hooks_.codes.WaitCount(1, 5000)) << c.reason;
    EXPECT_EQ(hooks_.codes.items()[0].code, c.code);
    if (c.reason != 0) {
      EXPECT_EQ(hooks_.codes.items()[0].text, "bye");
    }
    EXPECT_FALSE(client_.connected());
    TearDown();
    results_.Clear();
    // Each case reads the first code in the inbox, so the one from this case must not stay.
    hooks_.codes.Clear();
  }
}

// Once DISCONNECT is out, Destroy clears the winner's id, so the close by the server that follows
// is not taken for a lost link.
TEST_F(ConnectionTest, UserDisconnectSendsReasonFourAndReportsNothing) {
  Start({});
  ASSERT_EQ(ConnectAndWait().code, 0);
  client_.Disconnect(ToWire(DisconnectReason::kByUser));
  ASSERT_TRUE(server_->WaitForType(kVmtpDisconnect, 1, 3000));
  for (const auto& e : server_->events()) {
    if (e.type == kVmtpDisconnect) {
      // The server's event for a DISCONNECT carries the reason in its id field.
      EXPECT_EQ(e.id, 4);
    }
  }
  // Shorter than the 10 s grace, so the worker must have ended because the server closed the link.
  EXPECT_TRUE(ConnectionChannel::WaitForWorkers(5000));
  EXPECT_EQ(hooks_.codes.size(), 0u);
  // Still the one result of the connect; the disconnect adds none.
  EXPECT_EQ(results_.size(), 1u);
}

TEST_F(ConnectionTest, ExitShutdownDoesNotWaitForTheServersClose) {
  FakeServerOptions o;
  // With the link left open, the worker would stay until the 10 s grace is over, so only the
  // MarkDestroying in ShutdownForExit can end it within the 2.5 s allowed below.
  o.close_on_disconnect = false;
  Start(o);
  ASSERT_EQ(ConnectAndWait().code, 0);
  // A user's disconnect leaves the worker waiting for the server to close.
  client_.Disconnect(ToWire(DisconnectReason::kByUser));
  ASSERT_TRUE(server_->WaitForType(kVmtpDisconnect, 1, 3000));
  // Makes sure a worker is still there to be ended; had it gone already, the shutdown would
  // succeed without proving anything.
  ASSERT_TRUE(ConnectionChannel::HasCurrent());
  // Exit must not wait for that close: the wait here is well inside the grace.
  EXPECT_TRUE(ConnectionChannel::ShutdownForExit(kDisconnectGraceMs / 4));
  EXPECT_FALSE(ConnectionChannel::HasCurrent());
}

// The local connect's round trip is short, so the pong time-out stays at its floor of 3000 ms.
TEST_F(ConnectionTest, UnansweredPingGives30013) {
  FakeServerOptions o;
  o.answer_pings = false;
  Start(o);
  ASSERT_EQ(ConnectAndWait().code, 0);
  // Full scale: ping at 15 s, pong time-out 3000 ms after it.
  ASSERT_TRUE(hooks_.codes.WaitCount(1, 25000));
  const Outcome r = hooks_.codes.items()[0];
  EXPECT_EQ(r.code, rc::kPongTimeout);
  // The ping and the pong check both run on the worker's ticks of up to 1000 ms, so either can
  // come late; the tolerance covers that.
  EXPECT_NEAR(static_cast<double>(r.at_ms - started_ms_), 18000, 1500);
  EXPECT_TRUE(log_.Has("P-reason-C;;;check_pong;;;timeout"));
}

}  // namespace
}  // namespace VeskCloud

namespace VeskCloud {
namespace {

// Message ids 21, 22 and 23 tell the three publishes apart. All are delivered, but only 21, which
// is QoS 1 and no dup, may be acknowledged.
TEST_F(ConnectionTest, IncomingPublishIsAckedUnlessDupAndDelivered) {
  Start({});
  ASSERT_EQ(ConnectAndWait().code, 0);
  server_->PushPublish(1, false, 21, "s_msg", {0x0a, 0x01, 0x41});
  ASSERT_TRUE(hooks_.published.WaitCount(1, 3000));
  ASSERT_TRUE(server_->WaitForType(kVmtpPubAck, 1, 3000));
  server_->PushPublish(1, true, 22, "s_msg", {0x0a, 0x01, 0x42});
  server_->PushPublish(0, false, 23, "s_ntf", {0x08, 0x01});
  ASSERT_TRUE(hooks_.published.WaitCount(3, 3000));
  const auto got = hooks_.published.items();
  EXPECT_EQ(got[0].text, "s_msg|target-1|3");
  EXPECT_EQ(got[0].code, 1);
  EXPECT_EQ(got[0].detail, 21);
  EXPECT_EQ(got[1].elapsed, 1);  // dup flag passed along
  EXPECT_EQ(got[2].code, 0);
  // Gives an unwanted acknowledgement time to reach the server, so that the count below would
  // catch it.
  os::SleepMs(200);
  int acks = 0;
  for (const auto& e : server_->events()) {
    if (e.type == kVmtpPubAck) {
      ++acks;
      EXPECT_EQ(e.id, 21);
    }
  }
  EXPECT_EQ(acks, 1);  // neither the dup nor the QoS 0 one is acknowledged
}

// Cancels a connect between CONNECT and CONNACK. ConnectCallback is not idle then, so Destroy
// reports 30001 to the waiting connect and not to the status listener.
TEST_F(ConnectionTest, DisconnectWhileConnectPendingReports30001) {
  FakeServerOptions o;
  o.connack_delay_ms = 3000;
  Start(o);
  Connect(Servers());
  ASSERT_TRUE(server_->WaitForType(kVmtpConnect, 1, 3000));
  client_.Disconnect(ToWire(DisconnectReason::kByUser));
  ASSERT_TRUE(results_.WaitCount(1, 3000));
  EXPECT_EQ(results_.items()[0].code, rc::kChannelUnavailable);
  EXPECT_TRUE(ConnectionChannel::WaitForWorkers(5000));
  // Counted after the worker is gone, when nothing more can be sent: a link the server has not
  // accepted gets no DISCONNECT.
  EXPECT_EQ(server_->CountType(kVmtpDisconnect), 0);
}

// The server accepts both connects, but the client cannot use them: one has an empty user id, the
// other a store that does not open. The caller must hear a failure and the client must not count
// as connected.
TEST_F(ConnectionTest, AcceptedButUnusableBecomesAFailure) {
  struct Case {
    const char* user_id;
    bool store_ok;
    int code;
  } cases[] = {{"", true, rc::kBadCredentials}, {"user9", false, rc::kStoreOpenFailed}};
  for (const Case& c : cases) {
    FakeServerOptions o;
    o.user_id = c.user_id;
    Start(o);
    // Set before the connect, because Open reads it while the accepted connect is being handled.
    hooks_.open_ok = c.store_ok;
    const Outcome r = ConnectAndWait();
    EXPECT_EQ(r.code, c.code) << c.user_id;
    EXPECT_FALSE(client_.connected());
    {
      std::lock_guard<std::mutex> lock(hooks_.mutex);
      // No sync may start for a user whose store is not open.
      EXPECT_TRUE(hooks_.syncs.empty());
    }
    TearDown();
    results_.Clear();
  }
}

// What became of a command the channel was given. Written on whichever
// thread ends it, read by the test.
struct Fate {
  std::atomic<int> results{0};
  std::atomic<int> code{-1};
  std::atomic<int> freed{0};
  // How many results had come when the command was freed: 1 means the result came first, 0 that it
  // was freed unheard, and -1 that it was not freed yet.
  std::atomic<int> results_when_freed{-1};
};

// The channel frees the command, so the record lives in a shared Fate that the test can still read
// afterwards.
class OwnedCommand final : public ICallback {
 public:
  explicit OwnedCommand(std::shared_ptr<Fate> fate) : fate_(std::move(fate)) {}
  ~OwnedCommand() override {
    // Stored before freed goes up: the test polls freed, and once it sees 1 this value must be in
    // place.
    fate_->results_when_freed = fate_->results.load();
    ++fate_->freed;
  }
  void OnResult(int code, const std::string&) override {
    fate_->code = code;
    ++fate_->results;
  }

 private:
  std::shared_ptr<Fate> fate_;
};

// Whichever way a request ends, the channel gives its command one result
// and frees it once, after the result; requests that cannot be sent end
// before the call returns.
TEST_F(ConnectionTest, EveryEndOfARequestGivesOneResultThenFreesTheCommandOnce) {
  // What the test does after sending to bring the request to its end; kNothing leaves it to an
  // answer, a time-out or the call itself.
  enum class Then { kNothing, kDropLink, kDisconnect };
  struct Case {
    const char* name;
    bool connect;
    bool answer;
    int qos;  // 0: a publish, else a query
    double scale;
    Then then;
    int code;
    // Whether the command must have had its result and been freed by the time the call returns.
    bool at_once;
  } cases[] = {
      {"no channel", false, true, 1, 1.0, Then::kNothing, rc::kChannelUnavailable, true},
      {"QoS 0 publish", true, true, 0, 1.0, Then::kNothing, rc::kOk, true},
      {"answered", true, true, 1, 1.0, Then::kNothing, rc::kOk, false},
      {"timed out", true, false, 1, 0.1, Then::kNothing, rc::kResponseTimeout, false},
      // At full scale the 30 s time-out cannot be what ends these two.
      {"link dropped", true, false, 1, 1.0, Then::kDropLink, rc::kResponseTimeout, false},
      {"channel destroyed", true, false, 1, 1.0, Then::kDisconnect, rc::kResponseTimeout, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the connect, as a running worker uses it. At 0.1 the 30 s time-out becomes 3 s,
    // which fits into the 10 s of polling below.
    SetConnectionTimeScaleForTest(c.scale);
    FakeServerOptions o;
    o.answer_queries = c.answer;
    Start(o);
    if (c.connect) {
      ASSERT_EQ(ConnectAndWait().code, 0);
    }
    auto fate = std::make_shared<Fate>();
    const uint8_t payload[] = {1, 2};
    if (c.qos == 0) {
      ConnectionChannel::Publish("ppMsgS", "u2", 0, payload, 2,
                                 std::make_unique<OwnedCommand>(fate));
    } else {
      ConnectionChannel::Query("qryX", "", payload, 2, std::make_unique<OwnedCommand>(fate));
    }
    // Checked without any wait, so a command ended later by the worker would fail here.
    if (c.at_once) {
      EXPECT_EQ(fate->results.load(), 1);
      EXPECT_EQ(fate->freed.load(), 1);
    }
    // Either of these two ways ends the worker, whose Teardown clears the sockets and so gives the
    // waiting command kResponseTimeout.
    if (c.then == Then::kDropLink) server_->CloseLinks();
    if (c.then == Then::kDisconnect) client_.Disconnect(ToWire(DisconnectReason::kInternal));
    for (int waited = 0; fate->freed.load() == 0 && waited < 10000; waited += 10) os::SleepMs(10);
    // Nothing more may come once the channel is gone.
    TearDown();
    EXPECT_EQ(fate->results.load(), 1);
    EXPECT_EQ(fate->code.load(), c.code);
    EXPECT_EQ(fate->freed.load(), 1);
    // The result must come before the free; the two counts above could both be 1 even in the wrong
    // order.
    EXPECT_EQ(fate->results_when_freed.load(), 1);
    results_.Clear();
  }
}

// A checksum mismatch drops the bytes received but not the link; the query that follows proves the
// link still works.
TEST_F(ConnectionTest, CorruptStreamIsDroppedAndTheLinkStays) {
  Start({});
  ASSERT_EQ(ConnectAndWait().code, 0);
  // The second byte, 17, is the checksum the packet claims, while the log line expected below has
  // d0 as the computed one.
  server_->PushRaw({0xd0, 0x17, 0x00, 0x01, 0x02});
  // Lets the worker read and drop these bytes first, so the answer to the query cannot be dropped
  // along with them.
  os::SleepMs(300);
  TestCommand cmd(&commands_);
  ConnectionChannel::Query("qryInfo", "", nullptr, 0, Lend(&cmd));
  ASSERT_TRUE(commands_.WaitCount(1, 3000));
  EXPECT_EQ(commands_.items()[0].code, 0);
  EXPECT_TRUE(log_.HasPrefix("P-reason-C;;;parse_packet;;;pchecksum:17!=cchechsum:d0"));
  EXPECT_EQ(hooks_.codes.size(), 0u);
  // The sync hears of it: pushes may have gone with the stream.
  EXPECT_EQ(hooks_.drops.load(), 1);
}

}  // namespace
}  // namespace VeskCloud

namespace VeskCloud {
namespace {

// A listener whose accept queue is full: further SYNs are dropped, so a
// connect neither completes nor fails.
class BlackHole {
 public:
  BlackHole() {
    // Port 0 lets the system choose a free port, handed back in port_. The zero backlog keeps the
    // accept queue as short as the system allows, and nothing ever accepts from it.
    os::Listen("127.0.0.1", 0, 0, &listener_, &port_);
    // Several connects, since a system may queue more than the backlog asks for.
    for (int i = 0; i < 4; ++i) {
      os::SocketHandle s = os::kInvalidSocket;
      if (os::CreateTcpSocket(true, &s) != 0) break;
      os::StartConnect(s, "127.0.0.1", port_);
      fillers_.push_back(s);
    }
    // Gives the fillers time to take their places in the queue before the test's own connect
    // arrives.
    os::SleepMs(100);
  }
  ~BlackHole() {
    for (auto s : fillers_) os::CloseSocket(s);
    os::CloseSocket(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  os::SocketHandle listener_ = os::kInvalidSocket;
  uint16_t port_ = 0;
  std::vector<os::SocketHandle> fillers_;
};

// SettleAttempts closes the pending attempt and fails it with the Winsock time-out error 10060.
// ReportFailure has no code of its own for that error, so the caller hears the general
// kConnectFailed.
TEST_F(ConnectionTest, SilentServerAttemptTimesOutAfterFourSeconds) {
  BlackHole hole;
  Connect({{"127.0.0.1", hole.port()}});
  ASSERT_TRUE(results_.WaitCount(1, 8000));
  const Outcome r = results_.items()[0];
  EXPECT_EQ(r.code, rc::kConnectFailed);
  EXPECT_EQ(r.detail, 10060);
  // The race waits in select for up to 1000 ms at a time, so the 4000 ms limit may be noticed up
  // to a second late.
  EXPECT_NEAR(static_cast<double>(r.at_ms - started_ms_), 4000, 1100);
  EXPECT_TRUE(log_.Has("P-reason-C;;;tcp_timeout;;;timeout"));
}

}  // namespace
}  // namespace VeskCloud
