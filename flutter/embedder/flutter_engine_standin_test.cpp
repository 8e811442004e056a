// The binding against the stand-in engine library, linked as the program
// links it, driven by the host's EventLoop on this (the main) thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "engine_control.h"
#include "flutter/embedder/flutter_engine.h"
#include "flutter/internal/event_loop.h"

namespace deskhost::embedder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fixture that ties a binding to a real event loop. The engine's task callbacks post into loop_,
// and loop_ runs each task back through engine_.RunTask, so nothing the engine posts for this
// thread happens unless a test keeps turning the loop.
class StandinEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, so it needs this writable string rather
    // than a temporary path.
    std::string tmpl = (fs::temp_directory_path() / "deskhost-engine-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    fs::create_directory(dir_ / "flutter_assets");
    std::ofstream(dir_ / "icudtl.dat") << "icu";
    socket_ = (dir_ / "ctl.sock").string();
    ::setenv("LUMORA_ENGINE_CONTROL", socket_.c_str(), 1);

    cell_.engine = &engine_;
    engine_.AssetsPath = (dir_ / "flutter_assets").string();
    engine_.IcuDataPath = (dir_ / "icudtl.dat").string();
    engine_.GLMakeCurrent = [] { return false; };  // no GL here: the engine skips frames
    engine_.GLClearCurrent = [] { return true; };
    engine_.GLPresent = [] { return true; };
    engine_.GLFboCallback = [] { return 0u; };
    engine_.GLMakeResourceCurrent = [] { return false; };
    engine_.GLProcResolver = [](const std::string&) -> void* { return nullptr; };
    engine_.TaskRunnerRunOnCurrentThread = [this] { return loop_.RunOnCurrentThread(); };
    engine_.TaskRunnerPostTask = [this](Task t, uint64_t target) { loop_.PostTask(t, target); };
  }

  void TearDown() override {
    // Shut down before the folder goes. The result is ignored because a test may already have shut
    // the engine down, in which case this answers -1.
    engine_.Shutdown();
    ::unsetenv("LUMORA_ENGINE_CONTROL");
    fs::remove_all(dir_);
  }

  // One turn of the main loop: due tasks, then a sleep that posting cuts short.
  void Turn() {
    // The loop works out how long it may sleep and passes that in. The predicate makes a wake that
    // came before the wait end it at once, so a task posted in between is not slept through.
    loop_.WaitForEvents([this](double seconds) {
      std::unique_lock<std::mutex> lock(wake_mu_);
      wake_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return woken_; });
      woken_ = false;
    });
  }

  // Runs the main loop until `f` (run on another thread) returns.
  template <typename F>
  auto PumpWhile(F&& f) {
    // launch::async forces a second thread. A deferred future would never report ready, and the
    // loop below would not end.
    auto fut = std::async(std::launch::async, std::forward<F>(f));
    while (fut.wait_for(0s) != std::future_status::ready) Turn();
    return fut.get();
  }

  std::unique_ptr<standin::testing::EngineControl> Control() {
    std::string error;
    // EXPECT is used since ASSERT cannot return from a function with a value; callers check for
    // null themselves.
    auto ctl = standin::testing::EngineControl::Connect(socket_, 10s, &error);
    EXPECT_NE(ctl, nullptr) << error;
    return ctl;
  }

  void Wake() {
    {
      // Setting the flag under the mutex closes the gap between the sleeper's check of woken_ and
      // its wait, where a bare notify would be lost.
      std::lock_guard<std::mutex> lock(wake_mu_);
      woken_ = true;
    }
    wake_cv_.notify_all();
  }

  fs::path dir_;
  std::string socket_;
  FlutterEngine engine_;
  EngineCell cell_;
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool woken_ = false;
  // Declared after the engine, mutex, condition and flag that its functions use, so it is
  // destroyed before them.
  internal::EventLoop loop_{[this] { Wake(); },
                            [this](const Task& t) { return engine_.RunTask(t); },
                            [] { return FlutterEngine::CurrentTime(); }};
};

TEST_F(StandinEngineTest, MessagesBothWaysOnTheMainThreadThenClosed) {
  const auto main_id = std::this_thread::get_id();
  std::vector<PlatformMessage> received;
  bool off_main = false;
  engine_.PlatformMessageCallback = [&](const PlatformMessage& m) {
    // Or-ing keeps the flag set once a single message has arrived on another thread.
    off_main |= std::this_thread::get_id() != main_id;
    received.push_back(m);
    if (m.ExpectsResponse()) {
      EXPECT_EQ(engine_.SendPlatformMessageResponse(m.ResponseHandle, {0xaa, 0xbb}),
                kResultSuccess);
    }
  };
  ASSERT_EQ(engine_.Run(&cell_, {"", "--disable-dart-asserts", "--disable-observatory"}),
            kResultSuccess);
  ASSERT_NE(engine_.Engine(), nullptr);
  auto ctl = Control();
  ASSERT_NE(ctl, nullptr);

  // Application to host, answered by the host.
  auto reply = PumpWhile([&] {
    // Called off the main thread because the answer comes from PlatformMessageCallback, which
    // needs the main loop to turn; calling it directly here would block that loop until the
    // timeout.
    return ctl->CallRaw(
        R"({"cmd":"send","channel":"hostcore/echo","codec":"binary","message":{"$bytes":"0102ff"}})",
        10s);
  });
  ASSERT_TRUE(reply.has_value());
  EXPECT_THAT(*reply, HasSubstr("aabb"));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Channel, "hostcore/echo");
  EXPECT_THAT(received[0].Message, ElementsAre(0x01, 0x02, 0xff));
  EXPECT_TRUE(received[0].ExpectsResponse());
  EXPECT_FALSE(off_main);

  // Host to application, with a reply through a response handle.
  ASSERT_TRUE(ctl->CallRaw(
      R"({"cmd":"handle","channel":"hostcore/ask","codec":"binary","reply":{"value":{"$bytes":"0c0d"}}})",
      10s));
  // These locals are captured by reference, so they have to stay alive until the reply has come.
  std::vector<uint8_t> answer;
  bool answered = false;
  std::thread::id answered_on;
  auto handle = engine_.CreatePlatformMessageResponseHandle([&](const std::vector<uint8_t>& r) {
    answer = r;
    answered = true;
    answered_on = std::this_thread::get_id();
  });
  ASSERT_TRUE(handle.ok()) << handle.error().Text();
  ASSERT_EQ(engine_.SendPlatformMessage({"hostcore/ask", {5}, *handle}), kResultSuccess);
  // The deadline turns a lost reply into a failed assertion instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!answered && std::chrono::steady_clock::now() < deadline) Turn();
  ASSERT_TRUE(answered);
  // Released only after the answer; a release that comes before the reply is tried against the
  // fake engine.
  engine_.ReleasePlatformMessageResponseHandle(*handle);
  EXPECT_THAT(answer, ElementsAre(0x0c, 0x0d));
  EXPECT_EQ(answered_on, main_id);

  // A message without a reply, then the closed rule.
  ASSERT_EQ(engine_.SendPlatformMessage({"hostcore/note", {}, 0}), kResultSuccess);
  EXPECT_TRUE(PumpWhile([&] { return ctl->WaitFor("message", 1, 10s, "hostcore/note"); }));
  EXPECT_EQ(engine_.Shutdown(), kResultSuccess);
  // From here on the calls that take the lock answer -1, including a second Shutdown.
  EXPECT_EQ(engine_.SendPlatformMessage({"hostcore/note", {1}, 0}), kResultEngineClosed);
  EXPECT_EQ(engine_.RegisterExternalTexture(1), kResultEngineClosed);
  EXPECT_EQ(engine_.Shutdown(), kResultEngineClosed);
}

// Works without the fixture, so no folder or control socket exists. Run is expected to answer 2
// and leave the handle null.
TEST(FlutterEngineStandin, MissingAssetsFolderGivesInvalidArguments) {
  FlutterEngine engine;
  EngineCell cell{&engine};
  engine.AssetsPath = (fs::temp_directory_path() / "deskhost-no-such-assets").string();
  engine.IcuDataPath = "/nonexistent/icudtl.dat";
  engine.GLMakeCurrent = [] { return false; };
  engine.TaskRunnerPostTask = [](Task, uint64_t) {};
  EXPECT_EQ(engine.Run(&cell, {"", "--disable-dart-asserts", "--disable-observatory"}),
            kResultInvalidArguments);
  EXPECT_EQ(engine.Engine(), nullptr);
}

}  // namespace
}  // namespace deskhost::embedder
