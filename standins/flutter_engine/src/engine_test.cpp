// The engine driven through its C interface by a fake host (the test thread
// is the platform thread), and its application side driven through the
// control channel: a Unix socket where there are Unix sockets, a loopback
// port the engine chooses elsewhere.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "engine_control.h"
#include "fake_host.h"
#include "flutter_engine_api.h"
#include "standins/rtc_sdk/testing/platform.h"

namespace standin::testing {
namespace {

using namespace std::chrono_literals;

// Comparing payloads as strings lets a failed check print them. The length comes from the
// iterators, so zero bytes inside a payload are kept.
std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The host links the engine by these names; nothing else may leave it.
TEST(EngineExports, ExportsExactlyTheThirteenFunctions) {
  // Comparing whole sets fails on a missing name as well as on an extra one.
  const std::set<std::string> want = {"FlutterEngineRun",
                                      "FlutterEngineShutdown",
                                      "FlutterEngineSendWindowMetricsEvent",
                                      "FlutterEngineSendPointerEvent",
                                      "FlutterEngineSendPlatformMessage",
                                      "FlutterEngineSendPlatformMessageResponse",
                                      "FlutterPlatformMessageCreateResponseHandle",
                                      "FlutterPlatformMessageReleaseResponseHandle",
                                      "FlutterEngineRunTask",
                                      "FlutterEngineGetCurrentTime",
                                      "FlutterEngineRegisterExternalTexture",
                                      "FlutterEngineUnregisterExternalTexture",
                                      "FlutterEngineMarkExternalTextureFrameAvailable"};
  std::set<std::string> got;
  std::string error;
  ASSERT_TRUE(ExportedNames(FLUTTER_ENGINE_LIBRARY, &got, &error)) << error;
  EXPECT_EQ(got, want);
}

// A started engine with a fake host and a control connection.
class EngineTest : public ::testing::Test {
 protected:
  // The variables have to be set before the host runs, because Engine::Start reads them from the
  // environment. A test that wants another address sets them again in its body before it runs the
  // host.
  void SetUp() override {
    const std::string dir = std::filesystem::path(host_.assets_path).parent_path().string();
    address_file_ = dir + "/control.address";
    if (UnixSocketsAvailable()) {
      socket_ = dir + "/control.sock";
      SetEnv("LUMORA_ENGINE_CONTROL", socket_);
    } else {
      // With port 0 the number is not known in advance, so the address file is how the fixture
      // learns where to connect.
      SetEnv("LUMORA_ENGINE_CONTROL", "tcp:127.0.0.1:0");
      SetEnv("LUMORA_ENGINE_CONTROL_ADDRESS_FILE", address_file_);
    }
  }
  // The environment belongs to the whole process, so a value left here would reach the next test's
  // engine.
  void TearDown() override {
    UnsetEnv("LUMORA_ENGINE_CONTROL");
    UnsetEnv("LUMORA_ENGINE_CONTROL_ADDRESS_FILE");
    UnsetEnv("LUMORA_ENGINE_FONT");
  }

  // The host runs first: the engine writes the address file while it starts, and reading the file
  // earlier would find no address. On Unix sockets the path is already known from SetUp.
  void Start() {
    ASSERT_EQ(kSuccess, host_.Run());
    ASSERT_NE(nullptr, host_.engine);
    if (!UnixSocketsAvailable()) std::getline(std::ifstream(address_file_), socket_);
    std::string error;
    control_ = EngineControl::Connect(socket_, 5s, &error);
    ASSERT_TRUE(control_) << error;
  }

  // The check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a
  // value. Without a reply the test is marked failed and a null document comes back.
  rapidjson::Document Call(const std::string& command) {
    auto reply = control_->Call(command, 20s);
    EXPECT_TRUE(reply.has_value()) << command;
    return reply ? std::move(*reply) : rapidjson::Document();
  }

  // A command that waits for the platform thread: issued from a helper
  // thread while the test thread runs the host's tasks.
  rapidjson::Document CallWhileRunningTasks(const std::string& command) {
    std::atomic<bool> done{false};
    rapidjson::Document reply;
    // The reply is a plain object shared by two threads: the helper writes it before it sets done,
    // and this thread reads it after the join.
    std::thread t([&] {
      reply = Call(command);
      done = true;
    });
    host_.RunUntil([&] { return done.load(); }, 20s);
    t.join();
    return reply;
  }

  // Declared first and so destroyed last: the control connection goes away while the host still
  // exists.
  FakeHost host_;
  std::string socket_;  // the control address, once known
  std::string address_file_;
  std::unique_ptr<EngineControl> control_;
};

// Each row spoils one thing in a host that would otherwise start, so the result can be traced to
// that one record or field.
TEST_F(EngineTest, StartAnswersInvalidArgumentsForMissingOrWrongRecords) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> spoil;
    FlutterEngineResult want;
    // The default lets the other rows pass the version check; the first row asks for version 2 and
    // must fail on that alone.
    size_t version = FLUTTER_ENGINE_VERSION;
  } cases[] = {
      {"version", [](FakeHost&) {}, kInvalidLibraryVersion, 2},
      {"renderer type", [](FakeHost& h) { h.config.type = kSoftware; }, kInvalidArguments},
      {"gl size", [](FakeHost& h) { h.config.open_gl.struct_size = 72; }, kInvalidArguments},
      {"gl make_current", [](FakeHost& h) { h.config.open_gl.make_current = nullptr; },
       kInvalidArguments},
      {"gl resolver", [](FakeHost& h) { h.config.open_gl.gl_proc_resolver = nullptr; },
       kInvalidArguments},
      {"args size", [](FakeHost& h) { h.args.struct_size = 184; }, kInvalidArguments},
      {"assets missing", [](FakeHost& h) { h.args.assets_path = "/nonexistent/flutter_assets"; },
       kInvalidArguments},
      {"assets is a file", [](FakeHost& h) { h.args.assets_path = h.icu_path.c_str(); },
       kInvalidArguments},
      {"task runners", [](FakeHost& h) { h.args.custom_task_runners = nullptr; },
       kInvalidArguments},
      {"task runners size", [](FakeHost& h) { h.runners.struct_size = 8; }, kInvalidArguments},
      {"platform runner", [](FakeHost& h) { h.runners.platform_task_runner = nullptr; },
       kInvalidArguments},
      {"runner size", [](FakeHost& h) { h.platform.struct_size = 24; }, kInvalidArguments},
      {"post callback", [](FakeHost& h) { h.platform.post_task_callback = nullptr; },
       kInvalidArguments},
  };
  for (auto& c : cases) {
    // A new host for each row, so that one row's damage does not carry over and hide the next.
    FakeHost host;
    c.spoil(host);
    host.engine = reinterpret_cast<FlutterEngine>(0x1);  // must be cleared
    EXPECT_EQ(c.want, host.Run(c.version)) << c.name;
    EXPECT_EQ(nullptr, host.engine) << c.name;
  }
  // The remaining calls go straight to the C function, which allows null records and a null result
  // pointer. The first one also checks that a result pointer set beforehand is cleared on failure.
  FlutterEngine out = reinterpret_cast<FlutterEngine>(0x1);
  host_.args.assets_path = host_.assets_path.c_str();  // ICU data path left missing
  EXPECT_EQ(kInvalidArguments, FlutterEngineRun(1, &host_.config, &host_.args, &host_, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(kInvalidArguments, FlutterEngineRun(1, nullptr, &host_.args, &host_, &out));
  EXPECT_EQ(kInvalidArguments, FlutterEngineRun(1, &host_.config, nullptr, &host_, &out));
  EXPECT_EQ(kInvalidArguments, FlutterEngineRun(1, &host_.config, &host_.args, &host_, nullptr));
}

TEST_F(EngineTest, KeepsTheCommandLineAndAnswersStaleHandlesAfterShutdown) {
  Start();
  auto status = Call(R"({"cmd":"status","id":7})");
  ASSERT_TRUE(status["ok"].IsTrue());
  // The id sent with a command comes back in its reply, so a client can match the two.
  EXPECT_EQ(7, status["id"].GetInt());
  ASSERT_EQ(3u, status["argv"].Size());
  // An empty first argument is kept as an entry, which is why the flags start at index 1.
  EXPECT_STREQ("", status["argv"][0].GetString());
  EXPECT_STREQ("--disable-dart-asserts", status["argv"][1].GetString());
  EXPECT_STREQ("--disable-observatory", status["argv"][2].GetString());
  auto start = control_->Entries("start");
  ASSERT_EQ(1u, start.Size());
  EXPECT_TRUE(start[0]["icu_data_found"].IsTrue());

  // Copied before the shutdown so that the old value can still be passed in afterwards.
  FlutterEngine stale = host_.engine;
  ASSERT_EQ(kSuccess, host_.Shutdown());
  EXPECT_FALSE(EngineControl::Connect(socket_, 100ms));
  // A Unix socket leaves a file behind unless it is removed, which ControlServer::Stop does after
  // closing the listener. A TCP port has nothing to look for.
  if (UnixSocketsAvailable()) {
    EXPECT_FALSE(std::filesystem::exists(socket_));
  }
  FlutterWindowMetricsEvent m{sizeof(m), 10, 10, 1.0};
  // The engine behind this handle has ended, so these calls must be answered with an error,
  // including a second shutdown.
  EXPECT_EQ(kInvalidArguments, FlutterEngineSendWindowMetricsEvent(stale, &m));
  EXPECT_EQ(kInvalidArguments, FlutterEngineShutdown(stale));
  EXPECT_EQ(kInvalidArguments, FlutterEngineRegisterExternalTexture(stale, 1));
}

TEST_F(EngineTest, PostsTasksWithTargetTimesFromItsOwnThreadsAndRunsEachOnce) {
  Start();
  // Taken before the commands are sent, so no target time may lie earlier than this plus the
  // delay.
  const uint64_t before = FlutterEngineGetCurrentTime();
  // Delays far apart, so the order holds even on a slow (sanitizer) run.
  for (const char* c :
       {R"({"cmd":"post_task","tag":"t400","delay_ms":400})", R"({"cmd":"post_task","tag":"t0"})",
        R"({"cmd":"post_task","tag":"t200","delay_ms":200})"})
    ASSERT_TRUE(Call(c)["ok"].IsTrue()) << c;
  auto posted = host_.posted();
  ASSERT_EQ(3u, posted.size());
  const uint64_t delays_ms[] = {400, 0, 200};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(host_.platform_thread(), posted[i].thread);
    EXPECT_GE(posted[i].target_ns, before + delays_ms[i] * 1000000);
    // The engine computes the target before it posts, so the target cannot be later than the
    // moment of posting plus the delay. The next check allows a lag of 50 ms: posted at 1000 ms
    // with a delay of 400 ms, the target must lie from 1350 to 1400 ms.
    EXPECT_LE(posted[i].target_ns, posted[i].posted_ns + delays_ms[i] * 1000000);
    EXPECT_GE(posted[i].target_ns + 50000000, posted[i].posted_ns + delays_ms[i] * 1000000);
  }
  // Nothing runs before the host runs it; then in target order.
  EXPECT_EQ(0u, control_->Entries("task").Size());
  // The tasks were posted in the order 400, 0, 200 and must run by target time, so the transcript
  // has to show t0, t200, t400.
  ASSERT_TRUE(host_.RunUntil([&] { return host_.run_results().size() == 3; }, 5s));
  auto tasks = control_->Entries("task");
  ASSERT_EQ(3u, tasks.Size());
  EXPECT_STREQ("t0", tasks[0]["tag"].GetString());
  EXPECT_STREQ("t200", tasks[1]["tag"].GetString());
  EXPECT_STREQ("t400", tasks[2]["tag"].GetString());
  // A negative value would mean that the task ran before its target time.
  EXPECT_GE(tasks[2]["late_ms"].GetDouble(), 0.0);

  // A task runs once; an unknown runner or number is refused.
  FlutterTask again = posted[0].task;
  EXPECT_EQ(kInvalidArguments, FlutterEngineRunTask(host_.engine, &again));
  // The runner pointer here is not the engine's, so a task number the engine did hand out must not
  // help.
  FlutterTask foreign{reinterpret_cast<FlutterTaskRunner>(&host_), posted[1].task.task};
  EXPECT_EQ(kInvalidArguments, FlutterEngineRunTask(host_.engine, &foreign));
  // A refused task is reported through the return value alone and leaves no note in the
  // transcript.
  EXPECT_EQ(0u, control_->Entries("anomaly").Size());
}

TEST_F(EngineTest, DeliversApplicationMessagesOnThePlatformThreadAndTakesOneResponse) {
  Start();
  std::atomic<bool> done{false};
  rapidjson::Document reply;
  // The send command does not return until the host has answered, and this test thread is the one
  // that answers. On the same thread the two would wait for each other, so the command gets its
  // own.
  std::thread app([&] {
    reply = Call(
        R"({"cmd":"send","channel":"veskcloud","method":"init","args":{"appKey":"k","n":{"$int64":5}}})");
    done = true;
  });
  // The message waits for the host's platform thread.
  ASSERT_TRUE(host_.RunUntil([&] { return !host_.messages().empty(); }, 5s));
  auto messages = host_.messages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ("veskcloud", messages[0].channel);
  EXPECT_EQ(host_.platform_thread(), messages[0].thread);
  ASSERT_NE(nullptr, messages[0].handle);
  // 07 04 "init", then a map {"appKey": "k", "n": int64 5}.
  EXPECT_EQ(Str({0x07, 0x04, 'i', 'n', 'i', 't', 0x0d, 0x02}),
            Str(std::vector<uint8_t>(messages[0].data.begin(), messages[0].data.begin() + 8)));

  // In Flutter's standard method codec the leading zero marks success; the rest is a string of two
  // bytes, "ok", which is the result the application side must read.
  const uint8_t success[] = {0x00, 0x07, 0x02, 'o', 'k'};
  ASSERT_EQ(kSuccess, FlutterEngineSendPlatformMessageResponse(host_.engine, messages[0].handle,
                                                               success, sizeof(success)));
  // The first response took the handle out of the book, so the same pointer is unknown now.
  EXPECT_EQ(kInvalidArguments, FlutterEngineSendPlatformMessageResponse(
                                   host_.engine, messages[0].handle, success, sizeof(success)));
  // The join comes before the first look at reply, which the other thread writes.
  app.join();
  ASSERT_TRUE(reply["ok"].IsTrue());
  EXPECT_STREQ("ok", reply["reply"]["result"].GetString());
  auto replies = control_->Entries("reply", "veskcloud");
  ASSERT_EQ(1u, replies.Size());
  EXPECT_STREQ("ok", replies[0]["reply"]["result"].GetString());

  // Without a reply expected the host gets no handle; an empty reply reads
  // as not implemented.
  ASSERT_TRUE(
      Call(R"({"cmd":"send","channel":"c","codec":"string","message":"hi","reply":false})")["ok"]
          .IsTrue());
  // The fake host keeps earlier messages, so the count goes on from the first send: this one is
  // the second and the next is the third.
  ASSERT_TRUE(host_.RunUntil([&] { return host_.messages().size() == 2; }, 5s));
  EXPECT_EQ(nullptr, host_.messages()[1].handle);
  EXPECT_EQ("hi", Str(host_.messages()[1].data));

  std::thread app2(
      [&] { reply = Call(R"({"cmd":"send","channel":"c","method":"m","timeout_ms":5000})"); });
  ASSERT_TRUE(host_.RunUntil([&] { return host_.messages().size() == 3; }, 5s));
  // A null pointer is accepted because the size is 0; with a larger size it would be refused.
  ASSERT_EQ(kSuccess, FlutterEngineSendPlatformMessageResponse(
                          host_.engine, host_.messages()[2].handle, nullptr, 0));
  app2.join();
  EXPECT_TRUE(reply["reply"]["not_implemented"].IsTrue());
}

TEST_F(EngineTest, SendWithoutAnswerTimesOutAndShutdownEndsAWaitingSend) {
  Start();
  // No host task runs during this call, so the message stays queued and the send uses up its 50
  // ms.
  auto reply = Call(R"({"cmd":"send","channel":"c","method":"m","timeout_ms":50})");
  EXPECT_FALSE(reply["ok"].IsTrue());
  std::thread app(
      [&] { reply = Call(R"({"cmd":"send","channel":"c","method":"m","timeout_ms":60000})"); });
  // The message that timed out is still queued and is delivered now as well. Two messages
  // therefore mean that the second send has reached the host and its sender is waiting for an
  // answer.
  ASSERT_TRUE(host_.RunUntil([&] { return host_.messages().size() == 2; }, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  host_.Shutdown();
  app.join();
  // The send itself would wait for 60 s, so returning within 10 s shows that the shutdown ended
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(EngineTest, AnswersHostMessagesOnceOnThePlatformThread) {
  Start();
  ASSERT_TRUE(
      Call(
          R"({"cmd":"handle","channel":"flutter/platform","method":"Clipboard.getData","reply":{"result":{"text":"x"}}})")
          ["ok"]
              .IsTrue());
  // The hold answer leaves calls on this channel open until a later command replies to them, which
  // messages 3 and 4 below depend on.
  ASSERT_TRUE(
      Call(R"({"cmd":"handle","channel":"held","codec":"standard_method","reply":{"hold":true}})")
          ["ok"]
              .IsTrue());

  // 1: a standing answer, JSON method codec.
  ASSERT_EQ(kSuccess,
            host_.SendWithReply("flutter/platform",
                                Bytes(R"({"method":"Clipboard.getData","args":"text/plain"})"), 1));
  // 2: no handler: the empty reply.
  ASSERT_EQ(kSuccess, host_.SendWithReply("nobody", Bytes("\x07\x01m\x00"), 2));
  // 3: held until the application answers through wait_call.
  ASSERT_EQ(kSuccess,
            host_.SendWithReply(
                "held", std::vector<uint8_t>{0x07, 0x02, 'g', 'o', 0x03, 0x05, 0, 0, 0}, 3));
  // 4: released before the answer: never called.
  FlutterPlatformMessageResponseHandle* h4 = nullptr;
  ASSERT_EQ(kSuccess,
            host_.SendWithReply("held", std::vector<uint8_t>{0x07, 0x01, 'x', 0x00}, 4, &h4));
  ASSERT_EQ(kSuccess, FlutterPlatformMessageReleaseResponseHandle(host_.engine, h4));
  // Releasing removes the handle, so a second release finds nothing and is refused.
  EXPECT_EQ(kInvalidArguments, FlutterPlatformMessageReleaseResponseHandle(host_.engine, h4));

  // Two replies and no more are due at this point: tags 1 and 2. Tag 3 is held, and tag 4 has lost
  // its handle.
  ASSERT_TRUE(host_.RunUntil([&] { return host_.replies().size() == 2; }, 5s));
  // The reply given here travels as a task on the platform thread, so the host's tasks have to run
  // while the command is under way.
  auto call = CallWhileRunningTasks(
      R"({"cmd":"wait_call","channel":"held","method":"go","reply":{"result":{"$int64":9}}})");
  ASSERT_TRUE(call["ok"].IsTrue());
  // The argument bytes after the method name are 0x03 and then 5 as a 32-bit integer with the low
  // byte first.
  EXPECT_EQ(5, call["message"]["decoded"]["args"].GetInt());
  ASSERT_TRUE(host_.RunUntil([&] { return host_.replies().size() == 3; }, 5s));
  // Catching the call works although its handle was released. The answer is dropped later, when
  // its task runs, so the command still reports success.
  auto late = CallWhileRunningTasks(
      R"({"cmd":"wait_call","channel":"held","method":"x","reply":{"result":null}})");
  ASSERT_TRUE(late["ok"].IsTrue());
  // The condition is not met on purpose: tasks run for the full 100 ms, which gives a wrong fourth
  // reply the time to show up before the count is checked.
  host_.RunUntil([] { return false; }, 100ms);

  auto replies = host_.replies();
  ASSERT_EQ(3u, replies.size());
  // Sorted by tag because the checks below should not depend on the order in which the replies
  // arrived.
  std::map<int, std::string> by_tag;
  for (auto& r : replies) {
    EXPECT_EQ(host_.platform_thread(), r.thread);
    EXPECT_EQ(0u, by_tag.count(r.tag)) << "tag " << r.tag << " answered twice";
    by_tag[r.tag] = Str(r.data);
  }
  // The JSON method codec wraps a successful result in an array of one element.
  EXPECT_EQ(R"([{"text":"x"}])", by_tag[1]);
  EXPECT_EQ("", by_tag[2]);
  // Zero for success, 0x04 for a 64-bit integer, then 9 in eight bytes with the low byte first.
  EXPECT_EQ(Str({0x00, 0x04, 9, 0, 0, 0, 0, 0, 0, 0}), by_tag[3]);
  EXPECT_EQ(0u, by_tag.count(4));

  auto msgs = control_->Entries("message", "flutter/platform", "Clipboard.getData");
  ASSERT_EQ(1u, msgs.Size());
  EXPECT_STREQ("text/plain", msgs[0]["decoded"]["args"].GetString());
  EXPECT_TRUE(msgs[0]["expects_reply"].IsTrue());
}

TEST_F(EngineTest, AWaitingWaitCallAnswersTheCallItCatches) {
  Start();
  rapidjson::Document caught;
  std::thread app([&] {
    caught = Call(
        R"({"cmd":"wait_call","channel":"veskcloud","method":"onMessage","timeout_ms":10000,"reply":{"result":"seen"}})");
  });
  // Send only once the waiter is in place.
  auto extra = EngineControl::Connect(socket_, 5s);
  // A second connection is needed because the first one is taken up by the command that waits.
  ASSERT_TRUE(extra);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The status reply counts the waiting commands. Sending before that count rises would test a
  // call that arrives with no waiter, which is another case.
  while ((*extra->Call(R"({"cmd":"status"})"))["waiting_calls"].GetUint() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  // 07 09 "onMessage" 00: no arguments.
  std::vector<uint8_t> call{0x07, 0x09, 'o', 'n', 'M', 'e', 's', 's', 'a', 'g', 'e', 0x00};
  ASSERT_EQ(kSuccess, host_.SendWithReply("veskcloud", call, 1));
  ASSERT_TRUE(host_.RunUntil([&] { return !host_.replies().empty(); }, 10s));
  // The reply has reached the host by now, so the command that caught the call can finish, and
  // caught may be read after the join.
  app.join();
  ASSERT_TRUE(caught["ok"].IsTrue());
  EXPECT_TRUE(caught["answered"].IsTrue());
  // The same success form as before, with a string of four bytes.
  EXPECT_EQ(Str({0x00, 0x07, 0x04, 's', 'e', 'e', 'n'}), Str(host_.replies()[0].data));
}

TEST_F(EngineTest, OneHandleOnTwoMessagesIsAnsweredOnce) {
  Start();
  FlutterPlatformMessageResponseHandle* h = nullptr;
  ASSERT_EQ(kSuccess, host_.SendWithReply("a", Bytes("\x07\x01m\x00"), 1, &h));
  FlutterPlatformMessage again{sizeof(FlutterPlatformMessage), "a", nullptr, 0, h};
  // No host task has run since the first message, so its answer is not delivered yet and the
  // handle is still accepted. The clash appears later, when the second answer is delivered.
  ASSERT_EQ(kSuccess, FlutterEngineSendPlatformMessage(host_.engine, &again));
  // Both messages get the empty reply; the second finds the handle used.
  ASSERT_TRUE(host_.RunUntil([&] { return control_->Entries("anomaly").Size() >= 1; }, 5s));
  // The wait above is for the note on the second answer and not for a reply, because that note
  // comes last. Once it is there, both answers have been tried and the count of replies is final.
  EXPECT_EQ(1u, host_.replies().size());
  auto anomalies = control_->Entries("anomaly");
  ASSERT_EQ(1u, anomalies.Size());
  EXPECT_NE(std::string::npos,
            std::string(anomalies[0]["what"].GetString()).find("already answered"));
}

TEST_F(EngineTest, RefusesBadMessagesMetricsAndPointerRecords) {
  Start();
  // One byte short of the record, whose five fields of eight bytes make 40 on a 64-bit platform.
  FlutterPlatformMessage m{39, "c", nullptr, 0, nullptr};
  EXPECT_EQ(kInvalidArguments, FlutterEngineSendPlatformMessage(host_.engine, &m));
  // Each fault is repaired before the next is made, so that a single field is wrong in each call.
  m.struct_size = sizeof(m);
  m.channel = nullptr;
  EXPECT_EQ(kInvalidArguments, FlutterEngineSendPlatformMessage(host_.engine, &m));
  m.channel = "c";
  // A size of 3 with a null message claims bytes that are not there.
  m.message_size = 3;
  EXPECT_EQ(kInvalidArguments, FlutterEngineSendPlatformMessage(host_.engine, &m));
  // This is a real address, but not a handle that the engine created, so looking it up in the book
  // must fail.
  m.response_handle = reinterpret_cast<const FlutterPlatformMessageResponseHandle*>(&m);
  m.message_size = 0;
  EXPECT_EQ(kInvalidArguments, FlutterEngineSendPlatformMessage(host_.engine, &m));

  // Again one byte short: four fields of eight bytes make 32. The second try has the right size
  // and a pixel ratio of zero.
  FlutterWindowMetricsEvent w{31, 100, 100, 1.0};
  EXPECT_EQ(kInvalidArguments, FlutterEngineSendWindowMetricsEvent(host_.engine, &w));
  w = {sizeof(w), 100, 100, 0.0};
  EXPECT_EQ(kInvalidArguments, FlutterEngineSendWindowMetricsEvent(host_.engine, &w));

  FlutterPointerEvent p{};
  p.struct_size = 72;
  EXPECT_EQ(kInvalidArguments, FlutterEngineSendPointerEvent(host_.engine, &p, 1));
  EXPECT_EQ(kInvalidArguments, FlutterEngineSendPointerEvent(host_.engine, nullptr, 1));
  // A refused record must leave no trace in the transcript, so later tests of the entries can rely
  // on them being accepted ones.
  EXPECT_EQ(0u, control_->Entries("pointer").Size());
  EXPECT_EQ(0u, control_->Entries("metrics").Size());
  // An empty payload is fine.
  m = {sizeof(m), "empty", nullptr, 0, nullptr};
  EXPECT_EQ(kSuccess, FlutterEngineSendPlatformMessage(host_.engine, &m));
  // The send returns before the UI worker has handled the message, so the entry has to be waited
  // for.
  ASSERT_TRUE(control_->WaitFor("message", 1, 5s, "empty"));
}

TEST_F(EngineTest, RecordsPointerEventsAndWindowMetrics) {
  Start();
  FlutterPointerEvent events[2] = {};
  // The fields are given in the order of the record: size, phase, timestamp, x, y, device, signal
  // kind, the two scroll deltas, device kind and buttons.
  events[0] = {sizeof(FlutterPointerEvent),
               kAdd,
               1000,
               10.5,
               20.0,
               0,
               kFlutterPointerSignalKindNone,
               0,
               0,
               kFlutterPointerDeviceKindMouse,
               0};
  events[1] = {sizeof(FlutterPointerEvent),
               kHover,
               1001,
               11.0,
               21.0,
               0,
               kFlutterPointerSignalKindScroll,
               0,
               -50,
               kFlutterPointerDeviceKindMouse,
               kFlutterPointerButtonMouseSecondary};
  ASSERT_EQ(kSuccess, FlutterEngineSendPointerEvent(host_.engine, events, 2));
  FlutterWindowMetricsEvent w{sizeof(w), 512, 768, 1.25};
  ASSERT_EQ(kSuccess, FlutterEngineSendWindowMetricsEvent(host_.engine, &w));

  // No wait is needed here: pointer and metrics entries are appended inside the host's own calls,
  // before these return.
  auto pointers = control_->Entries("pointer");
  ASSERT_EQ(2u, pointers.Size());
  EXPECT_STREQ("add", pointers[0]["phase_name"].GetString());
  EXPECT_EQ(10.5, pointers[0]["x"].GetDouble());
  // Hover has the value 6, the last index in the engine's table of phase names.
  EXPECT_EQ(6, pointers[1]["phase"].GetInt());
  EXPECT_EQ(-50.0, pointers[1]["scroll_delta_y"].GetDouble());
  EXPECT_EQ(2, pointers[1]["buttons"].GetInt());
  EXPECT_EQ(1, pointers[1]["signal_kind"].GetInt());
  auto metrics = control_->Entries("metrics");
  ASSERT_EQ(1u, metrics.Size());
  EXPECT_EQ(512u, metrics[0]["width"].GetUint());
  EXPECT_EQ(768u, metrics[0]["height"].GetUint());
  EXPECT_EQ(1.25, metrics[0]["pixel_ratio"].GetDouble());
}

TEST_F(EngineTest, RendersThroughTheHostCallbacksOnlyOnceItHasASize) {
  Start();
  // The render thread is running by now but knows no surface size, so it must not touch the host's
  // context. The pause gives it time to do so if the rule is broken.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(0, host_.gl().make_current.load());
  FlutterWindowMetricsEvent w{sizeof(w), 64, 48, 1.0};
  ASSERT_EQ(kSuccess, FlutterEngineSendWindowMetricsEvent(host_.engine, &w));
  ASSERT_TRUE(control_->WaitFor("frame", 1, 5s));
  {
    // The render thread makes the OpenGL calls, so the recorded colour is read under the lock.
    std::lock_guard<std::mutex> lock(host_.gl().mu);
    EXPECT_NEAR(0.05f, host_.gl().last_color[0], 1e-6);
    EXPECT_NEAR(0.55f, host_.gl().last_color[1], 1e-6);
  }
  // Four pairs of hex digits: red is full, green and blue are zero, and the last pair, 80, is 128,
  // so the alpha expected below is 128/255, about 0.502.
  ASSERT_TRUE(Call(R"({"cmd":"set_color","color":"#ff000080"})")["ok"].IsTrue());
  ASSERT_TRUE(control_->WaitFor("frame", 2, 5s));
  {
    std::lock_guard<std::mutex> lock(host_.gl().mu);
    EXPECT_EQ(1.0f, host_.gl().last_color[0]);
    EXPECT_EQ(0.0f, host_.gl().last_color[1]);
    EXPECT_NEAR(128 / 255.0f, host_.gl().last_color[3], 1e-6);
  }
  EXPECT_FALSE(Call(R"({"cmd":"set_color","color":"red"})")["ok"].IsTrue());
  auto frames = control_->Entries("frame");
  EXPECT_EQ(64u, frames[0]["width"].GetUint());
  EXPECT_TRUE(frames[1]["presented"].IsTrue());
  // At least two and not exactly two, since more frames may have been drawn in the meantime.
  EXPECT_GE(Call(R"({"cmd":"status"})")["frames"].GetUint(), 2u);
  // The counters are compared after the shutdown has stopped the render thread; before that a
  // frame could be half done, with its context made current but not yet cleared.
  host_.Shutdown();
  EXPECT_TRUE(host_.gl().in_order.load());
  EXPECT_EQ(host_.gl().make_current.load(), host_.gl().clear_current.load());
  EXPECT_EQ(host_.gl().make_current.load(), host_.gl().present.load());
  // The resource context is asked for once, by the task that Engine::Start posts to the UI worker,
  // however many frames are drawn.
  EXPECT_EQ(1, host_.gl().resource_current.load());
}

TEST_F(EngineTest, AScreenWhoseFontIsMissingIsDrawnWithoutText) {
  // Read when the first screen is drawn; the fixture removes it.
  SetEnv("LUMORA_ENGINE_FONT", "/no/such/font.ttf");
  Start();
  // This gives the engine a screen to draw, so the frame needs the font that is not there.
  ASSERT_TRUE(Call(R"({"cmd":"ui","set":{"user":"ann"}})")["ok"].IsTrue());
  FlutterWindowMetricsEvent w{sizeof(w), 64, 48, 1.0};
  ASSERT_EQ(kSuccess, FlutterEngineSendWindowMetricsEvent(host_.engine, &w));
  ASSERT_TRUE(control_->WaitFor("frame", 1, 5s));
  auto frames = control_->Entries("frame");
  EXPECT_TRUE(frames[0]["presented"].IsTrue());
  EXPECT_TRUE(frames[0]["ui"].IsTrue());
  // The frame is still presented with the screen in it; the missing font costs the text alone.
  EXPECT_TRUE(frames[0]["text"].IsFalse());
  auto notes = control_->Entries("anomaly");
  // The problem is noted once, so that a long run does not fill the transcript with the same line.
  ASSERT_EQ(1u, notes.Size());
  EXPECT_STREQ("font not loaded", notes[0]["what"].GetString());
}

TEST_F(EngineTest, AHostWithoutAContextGetsNoFramesAndOneNote) {
  // Set before the start, so that the first attempt to draw already fails.
  host_.make_current_answer = false;
  Start();
  FlutterWindowMetricsEvent w{sizeof(w), 64, 48, 1.0};
  ASSERT_EQ(kSuccess, FlutterEngineSendWindowMetricsEvent(host_.engine, &w));
  ASSERT_TRUE(Call(R"({"cmd":"frame"})")["ok"].IsTrue());
  ASSERT_TRUE(control_->WaitFor("anomaly", 1, 5s));
  // A second attempt has to be made before the checks below mean anything: two failures with one
  // note show that the note is not repeated.
  while (host_.gl().make_current.load() < 2)
    std::this_thread::sleep_for(10ms);  // a later frame tried again
  EXPECT_EQ(0, host_.gl().present.load());
  EXPECT_EQ(0u, control_->Entries("frame").Size());
  EXPECT_EQ(1u, control_->Entries("anomaly").Size());
}

TEST_F(EngineTest, PullsExternalTextureFramesOnTheRenderThread) {
  Start();
  // Zero is refused as an argument, while 5 is a usable id that is not registered yet and gives
  // the other error.
  EXPECT_EQ(kInvalidArguments, FlutterEngineRegisterExternalTexture(host_.engine, 0));
  EXPECT_EQ(kInternalInconsistency,
            FlutterEngineMarkExternalTextureFrameAvailable(host_.engine, 5));
  EXPECT_EQ(kInternalInconsistency, FlutterEngineUnregisterExternalTexture(host_.engine, 5));
  ASSERT_EQ(kSuccess, FlutterEngineRegisterExternalTexture(host_.engine, 5));
  FlutterWindowMetricsEvent w{sizeof(w), 200, 200, 1.0};
  ASSERT_EQ(kSuccess, FlutterEngineSendWindowMetricsEvent(host_.engine, &w));
  // The texture is registered and the surface has a size by now, so this lets the render thread
  // ask the host for the frame.
  ASSERT_EQ(kSuccess, FlutterEngineMarkExternalTextureFrameAvailable(host_.engine, 5));
  ASSERT_TRUE(control_->WaitFor("texture_frame", 1, 5s));
  auto pulled = control_->Entries("texture_frame");
  EXPECT_EQ(5, pulled[0]["id"].GetInt());
  EXPECT_TRUE(pulled[0]["ok"].IsTrue());
  EXPECT_EQ(7u, pulled[0]["name"].GetUint());
  {
    // The list of requests is filled on the render thread, so it is read under the lock.
    std::lock_guard<std::mutex> lock(host_.gl().mu);
    ASSERT_FALSE(host_.gl().texture_requests.empty());
    EXPECT_EQ(5, host_.gl().texture_requests[0][0]);
    EXPECT_EQ(128, host_.gl().texture_requests[0][1]);
  }
  ASSERT_EQ(kSuccess, FlutterEngineUnregisterExternalTexture(host_.engine, 5));
  EXPECT_EQ(kInternalInconsistency,
            FlutterEngineMarkExternalTextureFrameAvailable(host_.engine, 5));
  // Three entries: register, frame_available and unregister. The calls that were refused before
  // and after added none.
  EXPECT_EQ(3u, control_->Entries("texture").Size());
}

TEST_F(EngineTest, PlaysTheScenarioFileAtStart) {
  // Written before Start because the engine looks for the file once while starting. The temporary
  // stream closes at the end of this statement, so the text is on disk by then.
  std::ofstream(host_.assets_path + "/scenario.jsonl")
      << "# comment\n"
      << R"({"cmd":"set_color","color":[0,0,1]})"
      << "\n\n"
      << R"({"cmd":"send","channel":"flutter/navigation","method":"pushRoute","args":"/home","reply":false})"
      << "\n"
      << R"({"cmd":"nonsense"})"
      << "\n";
  Start();
  ASSERT_TRUE(host_.RunUntil([&] { return !host_.messages().empty(); }, 5s));
  EXPECT_EQ(R"({"method":"pushRoute","args":"/home"})", Str(host_.messages()[0].data));
  ASSERT_TRUE(control_->WaitFor("scenario_done", 1, 5s));
  auto steps = control_->Entries("scenario");
  // The comment and the blank line are skipped, which leaves three commands.
  ASSERT_EQ(3u, steps.Size());
  EXPECT_EQ(2, steps[0]["line"].GetInt());
  EXPECT_TRUE(steps[0]["reply"]["ok"].IsTrue());
  // A command that fails is recorded as a failed step, and the scenario still reaches its end.
  EXPECT_FALSE(steps[2]["reply"]["ok"].IsTrue());
}

TEST_F(EngineTest, ControlCommandsReportErrorsClearly) {
  Start();
  struct Case {
    const char* command;
    const char* error_part;
  } cases[] = {
      {"not json", "not a JSON object"},
      {R"({"cmd":"fly"})", "unknown command"},
      {R"({"cmd":"send"})", "needs a channel"},
      {R"({"cmd":"send","channel":"c","codec":"morse"})", "unknown codec"},
      {R"({"cmd":"send","channel":"c","codec":"standard_method","args":1})", "method"},
      {R"({"cmd":"wait_call","channel":"quiet","timeout_ms":10})", "time limit"},
      {R"({"cmd":"reply","to":999,"reply":{"result":null}})", "no message"},
      {R"({"cmd":"wait","type":"frame","count":5,"timeout_ms":10})", "time limit"},
  };
  for (const auto& c : cases) {
    auto reply = Call(c.command);
    // The shape is checked first because rapidjson allows looking up a member on an object alone.
    ASSERT_TRUE(reply.IsObject()) << c.command;
    EXPECT_TRUE(reply["ok"].IsFalse()) << c.command;
    ASSERT_TRUE(reply.HasMember("error")) << c.command;
    EXPECT_NE(std::string::npos, std::string(reply["error"].GetString()).find(c.error_part))
        << c.command << " -> " << reply["error"].GetString();
  }
  // Many clients at once.
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      // Each client opens its own connection, so the server has to run four of them next to the
      // fixture's.
      auto c = EngineControl::Connect(socket_, 5s);
      if (c && c->Call(R"({"cmd":"status"})")->operator[]("ok").IsTrue()) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(4, ok.load());
}

TEST_F(EngineTest, ReplacesAStaleSocketFileButNoOtherFile) {
  if (!UnixSocketsAvailable()) GTEST_SKIP() << "no Unix sockets here";
  // A socket file left behind by a process that ended.
  ASSERT_TRUE(LeaveStaleUnixSocket(socket_));
  Start();
  EXPECT_TRUE(Call(R"({"cmd":"status"})")["ok"].IsTrue());
  // The old connection is dropped before its engine ends; the rest of the test opens new ones.
  control_.reset();
  host_.Shutdown();

  std::ofstream(socket_) << "not a socket";
  // Listening fails on the ordinary file, and Engine::Start carries on after noting it. The
  // fixture's Start is not used here because it would insist on a control connection.
  ASSERT_EQ(kSuccess, host_.Run());  // the engine runs without its control socket
  EXPECT_FALSE(EngineControl::Connect(socket_, 100ms));
  std::ifstream kept(socket_);
  std::string text;
  std::getline(kept, text);
  // The text is unchanged, so the file was neither replaced nor emptied by the failed attempt.
  EXPECT_EQ("not a socket", text);
}

TEST_F(EngineTest, ListensOnAChosenLoopbackPortAndWritesItWhereAsked) {
  const std::string file =
      std::filesystem::path(host_.assets_path).parent_path().string() + "/control.address";
  // Set on every platform, over the fixture's choice, so the TCP path is also tested where Unix
  // sockets exist.
  SetEnv("LUMORA_ENGINE_CONTROL", "tcp:127.0.0.1:0");
  SetEnv("LUMORA_ENGINE_CONTROL_ADDRESS_FILE", file);
  ASSERT_EQ(kSuccess, host_.Run());
  std::string address;
  std::getline(std::ifstream(file), address);
  // Searching backwards from position 0 can match at the very start and nowhere else, so this is a
  // test for the prefix.
  ASSERT_EQ(0u, address.rfind("tcp:127.0.0.1:", 0)) << address;
  // The file must hold the port the system chose and not the 0 that was asked for.
  EXPECT_NE("tcp:127.0.0.1:0", address);
  std::string error;
  auto control = EngineControl::Connect(address, 5s, &error);
  ASSERT_TRUE(control) << error;
  auto status = control->Call(R"({"cmd":"status"})");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE((*status)["ok"].IsTrue());
  control.reset();
  ASSERT_EQ(kSuccess, host_.Shutdown());
  // After the shutdown nothing may be listening on that port.
  EXPECT_FALSE(EngineControl::Connect(address, 100ms));
}

TEST_F(EngineTest, RunsWithoutControlWhenTheAddressIsRefused) {
  SetEnv("LUMORA_ENGINE_CONTROL", "tcp:10.1.2.3:4567");
  // The host is not a loopback address, so the parser refuses it before a socket is opened. The
  // engine must start all the same.
  ASSERT_EQ(kSuccess, host_.Run());
  EXPECT_NE(nullptr, host_.engine);
}

TEST_F(EngineTest, EngineCtlSendsCommandLinesAndReportsFailure) {
  const char* tool = std::getenv("ENGINE_CTL");
  if (tool == nullptr) GTEST_SKIP() << "ENGINE_CTL not set (run through ctest)";
  if (!UnixSocketsAvailable()) GTEST_SKIP() << "the tool's shell quoting is POSIX";
  Start();
  auto run = [&](const std::string& args, int* status) {
    std::string out;
    *status = RunCommand(std::string(tool) + " --socket " + socket_ + " " + args, &out);
    return out;
  };
  int status = -1;
  std::string out = run(R"('{"cmd":"set_color","color":"#000000"}' '{"cmd":"status"}')", &status);
  EXPECT_EQ(0, status);
  // One line is printed for each command's reply, and two commands were given.
  EXPECT_EQ(2, std::count(out.begin(), out.end(), '\n'));
  // The flag is part of the argument list in the status reply, which shows that the second reply
  // was printed in full.
  EXPECT_NE(std::string::npos, out.find("--disable-observatory"));
  out = run(R"('{"cmd":"nope"}')", &status);
  // A reply that is not ok turns into exit status 1, and its text is still printed, so a script
  // can test the one and a person can read the other.
  EXPECT_EQ(1, status);
  EXPECT_NE(std::string::npos, out.find("unknown command"));
}

}  // namespace
}  // namespace standin::testing
