/*
 * Checks the binding against an in-process fake of the engine's C functions. A test sets the
 * binding's fields, calls Run, and then looks at the records the fake kept, or calls the C
 * callbacks the fake was given as the engine would. Results the engine should return are set on
 * the shared Fake() object, which the fixture resets around every test because it outlives them
 * all. The last tests cover shutdown: calls made afterwards must stop in the binding, and calls
 * from several threads must reach the engine one at a time.
 */
#include "flutter/embedder/flutter_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/testing/fake_crash_reporter.h"
#include "flutter/embedder/testing/fake_engine.h"

namespace deskhost::embedder {
namespace {

using ::testing::ElementsAre;
using testing::Fake;

// Holds one binding and its cell for each test. Tests install callbacks first and then call Start,
// following the rule that callback fields do not change after Run.
class FlutterEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what an earlier test may have left in the shared fake, including a set failure code
    // or the shut-down mark.
    Fake().Reset();
    cell_.engine = &engine_;
    engine_.AssetsPath = "/opt/app/flutter_assets";
    engine_.IcuDataPath = "/opt/app/icudtl.dat";
  }
  void TearDown() override { Fake().Reset(); }

  embedder::EngineResult Start() {
    // The first argument is the empty placeholder, standing where a program name would be; the
    // switches follow it.
    return engine_.Run(&cell_, {"", "--disable-dart-asserts", "--disable-observatory"});
  }

  FlutterEngine engine_;
  EngineCell cell_;
};

TEST_F(FlutterEngineTest, RunHandsOverTheRecordsTheEngineExpects) {
  ASSERT_EQ(Start(), kResultSuccess);
  auto& f = Fake();
  EXPECT_EQ(engine_.Engine(), testing::FakeHandle());
  EXPECT_EQ(f.run_version, 1u);
  // The user data must be the cell and not the binding itself, since every callback finds the
  // binding through it.
  EXPECT_EQ(f.run_user_data, &cell_);

  // The engine uses struct_size to tell which fields the caller's record has. The sizes here are
  // written as plain numbers, so a record that changes size fails the test.
  EXPECT_EQ(f.args.struct_size, 192u);
  EXPECT_EQ(f.assets_path, "/opt/app/flutter_assets");
  EXPECT_EQ(f.icu_data_path, "/opt/app/icudtl.dat");
  EXPECT_THAT(f.argv, ElementsAre("", "--disable-dart-asserts", "--disable-observatory"));
  EXPECT_NE(f.args.platform_message_callback, nullptr);
  // Everything else stays zero.
  EXPECT_EQ(f.args.vm_snapshot_data, nullptr);
  EXPECT_EQ(f.args.isolate_snapshot_instructions_size, 0u);
  EXPECT_EQ(f.args.root_isolate_create_callback, nullptr);
  EXPECT_EQ(f.args.update_semantics_node_callback, nullptr);
  EXPECT_EQ(f.args.persistent_cache_path, nullptr);
  EXPECT_EQ(f.args.vsync_callback, nullptr);
  EXPECT_EQ(f.args.custom_dart_entrypoint, nullptr);
  EXPECT_FALSE(f.args.shutdown_dart_vm_when_done);
  EXPECT_EQ(f.args.compositor, nullptr);

  // The runner description is reached through two nested pointers; the fake copied it during Run,
  // so it can still be read here.
  EXPECT_EQ(f.custom_runners_size, 16u);
  EXPECT_EQ(f.platform_runner.struct_size, 32u);
  EXPECT_EQ(f.platform_runner.user_data, &cell_);
  EXPECT_NE(f.platform_runner.runs_task_on_current_thread_callback, nullptr);
  EXPECT_NE(f.platform_runner.post_task_callback, nullptr);

  EXPECT_EQ(f.renderer.type, kOpenGL);
  EXPECT_EQ(f.open_gl.struct_size, 80u);
  EXPECT_NE(f.open_gl.make_current, nullptr);
  EXPECT_NE(f.open_gl.clear_current, nullptr);
  EXPECT_NE(f.open_gl.present, nullptr);
  EXPECT_NE(f.open_gl.fbo_callback, nullptr);
  EXPECT_NE(f.open_gl.make_resource_current, nullptr);
  EXPECT_FALSE(f.open_gl.fbo_reset_after_present);
  EXPECT_EQ(f.open_gl.surface_transformation, nullptr);
  EXPECT_NE(f.open_gl.gl_proc_resolver, nullptr);
  EXPECT_NE(f.open_gl.gl_external_texture_frame_callback, nullptr);
}

// Pairs the engine's result with whether it wrote a handle. A missing handle decides the answer
// whatever the engine said: internal inconsistency (3) without a handle still comes back as 2,
// while result 1 with a handle passes through unchanged.
TEST_F(FlutterEngineTest, RunResultAndMissingHandle) {
  struct Case {
    FlutterEngineResult engine_says;
    bool writes_handle;
    embedder::EngineResult want;
  };
  const Case cases[] = {
      {kSuccess, true, 0},
      {kInvalidLibraryVersion, true, 1},
      {kSuccess, false, 2},  // no handle counts as invalid arguments
      {kInternalInconsistency, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.engine_says << " handle " << c.writes_handle);
    Fake().Reset();
    Fake().run_result = c.engine_says;
    Fake().run_writes_handle = c.writes_handle;
    // A new binding for each case, so no handle or state is carried over from the case before.
    FlutterEngine engine;
    EngineCell cell{&engine};
    EXPECT_EQ(engine.Run(&cell, {""}), c.want);
  }
}

// The entry points handed to the engine reach the binding's fields.
TEST_F(FlutterEngineTest, CallbacksReachTheBinding) {
  // Records the order of the calls, so a callback wired to the wrong field shows up as a wrong
  // word in the list.
  std::vector<std::string> seen;
  engine_.GLMakeCurrent = [&] {
    seen.push_back("make");
    return true;
  };
  // Answers false while its neighbours answer true, which shows that the result is passed on and
  // is not a constant.
  engine_.GLClearCurrent = [&] {
    seen.push_back("clear");
    return false;
  };
  engine_.GLPresent = [&] {
    seen.push_back("present");
    return true;
  };
  engine_.GLFboCallback = [] { return 7u; };
  engine_.GLMakeResourceCurrent = [] { return false; };
  // Only its address matters: the resolver's pointer must come back unchanged.
  static int marker;
  engine_.GLProcResolver = [&](const std::string& name) -> void* {
    seen.push_back("resolve " + name);
    return &marker;
  };
  engine_.TaskRunnerRunOnCurrentThread = [] { return true; };
  Task posted{};
  uint64_t posted_target = 0;
  engine_.TaskRunnerPostTask = [&](Task t, uint64_t target) {
    posted = t;
    posted_target = target;
  };
  ASSERT_EQ(Start(), kResultSuccess);
  auto& f = Fake();
  // The same pointer the engine would hand back with every callback.
  void* ud = f.run_user_data;

  EXPECT_TRUE(f.open_gl.make_current(ud));
  EXPECT_FALSE(f.open_gl.clear_current(ud));
  EXPECT_TRUE(f.open_gl.present(ud));
  EXPECT_EQ(f.open_gl.fbo_callback(ud), 7u);
  EXPECT_FALSE(f.open_gl.make_resource_current(ud));
  EXPECT_EQ(f.open_gl.gl_proc_resolver(ud, "glClear"), &marker);
  EXPECT_THAT(seen, ElementsAre("make", "clear", "present", "resolve glClear"));

  EXPECT_TRUE(f.platform_runner.runs_task_on_current_thread_callback(f.platform_runner.user_data));
  // Stands for a task runner by address only; the binding must carry the pointer through and not
  // look inside it.
  int runner;
  // Task 42 with target time 987654321 must arrive as the same runner, number and time in the
  // installed function.
  f.platform_runner.post_task_callback(
      FlutterTask{reinterpret_cast<FlutterTaskRunner>(&runner), 42}, 987654321,
      f.platform_runner.user_data);
  EXPECT_EQ(posted.runner, &runner);
  EXPECT_EQ(posted.task, 42u);
  EXPECT_EQ(posted_target, 987654321u);
}

TEST_F(FlutterEngineTest, TextureFrameCallbackCopiesTheAnswer) {
  // Captured by reference, so the test can change the answer between the two calls. It starts
  // empty, meaning no texture for this frame.
  std::optional<FlutterOpenGLTexture> answer;
  int64_t asked_id = 0;
  size_t asked_w = 0, asked_h = 0;
  engine_.GLExternalTextureFrameCallback = [&](int64_t id, size_t w, size_t h) {
    asked_id = id;
    asked_w = w;
    asked_h = h;
    return answer;
  };
  ASSERT_EQ(Start(), kResultSuccess);
  auto cb = Fake().open_gl.gl_external_texture_frame_callback;
  void* ud = Fake().run_user_data;

  ::FlutterOpenGLTexture out{};
  // An empty answer must become false, while the id and the size still reach the function.
  EXPECT_FALSE(cb(ud, 5, 640, 480, &out));
  EXPECT_EQ(asked_id, 5);
  EXPECT_EQ(asked_w, 640u);
  EXPECT_EQ(asked_h, 480u);

  // Inside this namespace the name means the host's struct, whose order is target, name, format.
  // The engine's own struct of the same name is the global one used for the output above.
  answer = FlutterOpenGLTexture{0x0DE1, 9, 0x8058};
  EXPECT_TRUE(cb(ud, 5, 640, 480, &out));
  EXPECT_EQ(out.target, 0x0DE1u);
  EXPECT_EQ(out.name, 9u);
  EXPECT_EQ(out.format, 0x8058u);
}

TEST_F(FlutterEngineTest, IncomingMessageIsCopiedIntoAPlatformMessage) {
  std::vector<PlatformMessage> got;
  engine_.PlatformMessageCallback = [&](const PlatformMessage& m) { got.push_back(m); };
  ASSERT_EQ(Start(), kResultSuccess);
  auto cb = Fake().args.platform_message_callback;
  void* ud = Fake().run_user_data;

  // The zero in the middle shows that the payload is copied by length and not as a C string. With
  // size 4 the result is 1, 0, 2, 3, and the 99 is left out.
  const uint8_t bytes[] = {1, 0, 2, 3, 99};  // only message_size bytes count
  // An invented address that is never followed; it only has to come back as the number 0x1234.
  auto* handle = reinterpret_cast<const FlutterPlatformMessageResponseHandle*>(uintptr_t{0x1234});
  FlutterPlatformMessage m{40, "flutter/textinput", bytes, 4, handle};
  cb(&m, ud);
  // A null payload of size 0 must give an empty vector, and a null handle becomes 0, so no reply
  // is expected.
  FlutterPlatformMessage empty{40, "flutter/lifecycle", nullptr, 0, nullptr};
  cb(&empty, ud);

  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Channel, "flutter/textinput");
  EXPECT_THAT(got[0].Message, ElementsAre(1, 0, 2, 3));
  EXPECT_EQ(got[0].ResponseHandle, 0x1234u);
  EXPECT_TRUE(got[0].ExpectsResponse());
  EXPECT_EQ(got[1].Channel, "flutter/lifecycle");
  EXPECT_TRUE(got[1].Message.empty());
  EXPECT_FALSE(got[1].ExpectsResponse());
}

// A C++ exception must not travel through the engine's C frames. The entry points therefore turn a
// throw, or a field that was never set, into the failure value: false, or null for the resolver.
TEST_F(FlutterEngineTest, MissingOrThrowingCallbacksGiveFailureAnswers) {
  ::deskhost::testing::ScopedFakeCrashReporter reporter;
  engine_.GLMakeCurrent = []() -> bool { throw std::runtime_error("context lost"); };
  ASSERT_EQ(Start(), kResultSuccess);
  void* ud = Fake().run_user_data;
  EXPECT_FALSE(Fake().open_gl.make_current(ud));
  EXPECT_FALSE(Fake().open_gl.present(ud));  // not installed
  EXPECT_EQ(Fake().open_gl.gl_proc_resolver(ud, "glClear"), nullptr);
  // The throw came first, so its event is at index 0. The lower bound leaves room for further
  // events.
  ASSERT_GE(reporter->events().size(), 1u);
  EXPECT_EQ(reporter->events()[0].exception.message, "context lost");
}

TEST_F(FlutterEngineTest, SendPlatformMessageRecord) {
  ASSERT_EQ(Start(), kResultSuccess);
  EXPECT_EQ(engine_.SendPlatformMessage({"veskcloud", {9, 8, 7}, 0}), kResultSuccess);
  // The number 0x55 has to turn into a pointer of the same value, while 0 in the message above
  // turns into null.
  EXPECT_EQ(engine_.SendPlatformMessage({"flutter/lifecycle", {}, 0x55}), kResultSuccess);
  auto& msgs = Fake().messages;
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].struct_size, 40u);
  EXPECT_EQ(msgs[0].channel, "veskcloud");
  EXPECT_THAT(msgs[0].bytes, ElementsAre(9, 8, 7));
  EXPECT_EQ(msgs[0].size, 3u);
  EXPECT_EQ(msgs[0].handle, nullptr);
  EXPECT_EQ(msgs[1].size, 0u);  // empty payload goes with size 0
  EXPECT_EQ(reinterpret_cast<uintptr_t>(msgs[1].handle), 0x55u);
}

// Every field gets a different, recognisable value, so that two swapped fields would be noticed.
TEST_F(FlutterEngineTest, PointerAndMetricsRecords) {
  ASSERT_EQ(Start(), kResultSuccess);
  PointerEvent p;
  p.Phase = kPointerDown;
  p.Timestamp = 1'000'000;
  p.X = 10.5;
  p.Y = 20.25;
  p.SignalKind = kPointerSignalScroll;
  p.ScrollDeltaX = -3;
  p.ScrollDeltaY = 4;
  p.Buttons = kPointerButtonMouseSecondary;
  EXPECT_EQ(engine_.SendPointerEvent(p), kResultSuccess);
  auto& r = Fake().pointer;
  EXPECT_EQ(Fake().pointer_count, 1u);
  EXPECT_EQ(r.struct_size, 80u);
  // The host's phase must match the engine's own constant, not just any number.
  EXPECT_EQ(r.phase, kDown);
  EXPECT_EQ(r.timestamp, 1'000'000u);
  EXPECT_EQ(r.x, 10.5);
  EXPECT_EQ(r.y, 20.25);
  // PointerEvent has no device or device kind; the binding fills these in itself, as device 0 and
  // a mouse.
  EXPECT_EQ(r.device, 0);
  EXPECT_EQ(r.signal_kind, kFlutterPointerSignalKindScroll);
  EXPECT_EQ(r.scroll_delta_x, -3);
  EXPECT_EQ(r.scroll_delta_y, 4);
  EXPECT_EQ(r.device_kind, kFlutterPointerDeviceKindMouse);
  EXPECT_EQ(r.buttons, 2);

  // The order is width, height, pixel ratio; width and height differ so that a swap would fail.
  EXPECT_EQ(engine_.SendWindowMetricsEvent({1024, 1536, 2.0}), kResultSuccess);
  EXPECT_EQ(Fake().metrics.struct_size, 32u);
  EXPECT_EQ(Fake().metrics.width, 1024u);
  EXPECT_EQ(Fake().metrics.height, 1536u);
  EXPECT_EQ(Fake().metrics.pixel_ratio, 2.0);
}

TEST_F(FlutterEngineTest, ResponseHandleDeliversTheReplyOnce) {
  ASSERT_EQ(Start(), kResultSuccess);
  std::vector<std::vector<uint8_t>> replies;
  auto handle = engine_.CreatePlatformMessageResponseHandle(
      [&](const std::vector<uint8_t>& r) { replies.push_back(r); });
  ASSERT_TRUE(handle.ok());
  // 0 is the value for "no reply expected", so a real handle must never be 0.
  ASSERT_NE(*handle, 0u);
  EXPECT_EQ(engine_.SendPlatformMessage({"veskcloud", {1}, *handle}), kResultSuccess);
  // Releasing the handle must not drop the stored reply function, because the engine may already
  // have a reply under way. The binding keeps its cell until that reply is delivered.
  engine_.ReleasePlatformMessageResponseHandle(*handle);
  // A reply already on its way is delivered after the release.
  Fake().Reply(reinterpret_cast<const FlutterPlatformMessageResponseHandle*>(*handle), {4, 5});
  EXPECT_THAT(replies, ElementsAre(std::vector<uint8_t>{4, 5}));
}

TEST_F(FlutterEngineTest, ResponseHandleFailures) {
  ASSERT_EQ(Start(), kResultSuccess);
  // Set after Start, so that only the later calls fail.
  Fake().call_result = kInternalInconsistency;
  auto handle = engine_.CreatePlatformMessageResponseHandle([](const std::vector<uint8_t>&) {});
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().Text(), "failed to create a response handle");

  ::testing::internal::CaptureStdout();
  // The fake does not look at the handle, so an invented number will do. The failure must show
  // only as printed text, as the method returns nothing.
  engine_.ReleasePlatformMessageResponseHandle(0x77);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "deskhost: failed to collect platform response message handle");
}

TEST_F(FlutterEngineTest, RunTaskAndTexturesReachTheEngine) {
  ASSERT_EQ(Start(), kResultSuccess);
  int runner;
  // The runner pointer and the number go back to the engine exactly as it posted them.
  EXPECT_EQ(engine_.RunTask(Task{&runner, 17}), kResultSuccess);
  ASSERT_EQ(Fake().tasks.size(), 1u);
  EXPECT_EQ(Fake().tasks[0].runner, reinterpret_cast<FlutterTaskRunner>(&runner));
  EXPECT_EQ(Fake().tasks[0].task, 17u);

  EXPECT_EQ(engine_.RegisterExternalTexture(1), 0);
  EXPECT_EQ(engine_.MarkExternalTextureFrameAvailable(1), 0);
  EXPECT_EQ(engine_.UnregisterExternalTexture(1), 0);
  // One entry for each of the three calls, all made with id 1.
  EXPECT_THAT(Fake().textures, ElementsAre(1, 1, 1));

  // The clock is static: it reads the engine library without needing a binding or a handle.
  Fake().now = 5555;
  EXPECT_EQ(FlutterEngine::CurrentTime(), 5555u);
}

TEST_F(FlutterEngineTest, AfterShutdownTheLockedCallsAnswerMinusOneWithoutTheEngine) {
  ASSERT_EQ(Start(), kResultSuccess);
  EXPECT_EQ(engine_.Shutdown(), kResultSuccess);
  // Forget the names logged by Run and Shutdown, so that anything found in the list below came
  // from a call made after closing.
  Fake().calls.clear();
  EXPECT_EQ(engine_.SendPlatformMessage({"veskcloud", {1}, 0}), kResultEngineClosed);
  EXPECT_EQ(engine_.RegisterExternalTexture(1), kResultEngineClosed);
  EXPECT_EQ(engine_.UnregisterExternalTexture(1), kResultEngineClosed);
  EXPECT_EQ(engine_.MarkExternalTextureFrameAvailable(1), kResultEngineClosed);
  EXPECT_EQ(engine_.Shutdown(), kResultEngineClosed) << "a second shut-down must not free twice";
  EXPECT_TRUE(Fake().calls.empty());
  EXPECT_FALSE(Fake().called_after_shutdown.load());
}

// Other threads send and touch textures while the main thread shuts down:
// the engine never sees two of these calls at once, nor one after shutdown.
// Run under tsan.
TEST_F(FlutterEngineTest, SyncSerialisesCallsFromOtherThreads) {
  ASSERT_EQ(Start(), kResultSuccess);
  // Each watched call now stays inside the fake for at least 200 microseconds, so two calls that
  // were not serialised would very likely overlap and be counted.
  Fake().call_delay_us = 200;
  std::atomic<int> closed_answers{0};
  std::vector<std::thread> threads;
  // Each thread calls until it has seen the engine closed (or gives up), so
  // the shut-down lands among the calls whatever the lock's fairness.
  constexpr int kMostCalls = 20000;
  // Threads 0 and 2 send messages, threads 1 and 3 mark textures, so the lock is tested across
  // different methods as well as within one.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // 20000 calls of at least 200 microseconds take a thread 4 seconds or more, far longer than
      // the pause before Shutdown. The bound only stops a thread that never sees the closed
      // answer.
      for (int j = 0; j < kMostCalls; ++j) {
        const embedder::EngineResult r = (i % 2 == 0)
                                             ? engine_.SendPlatformMessage({"c", {1, 2}, 0})
                                             : engine_.MarkExternalTextureFrameAvailable(j);
        if (r == kResultEngineClosed) {
          closed_answers++;
          return;
        }
      }
    });
  }
  // Gives the threads time to start calling before the engine closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(engine_.Shutdown(), kResultSuccess);
  // Join before the counters are read, and before the locals the threads use by reference go away.
  for (auto& t : threads) t.join();
  // Exactly 1: calls did get inside, but never two together.
  EXPECT_EQ(Fake().max_inside.load(), 1);
  EXPECT_FALSE(Fake().called_after_shutdown.load());
  EXPECT_EQ(closed_answers.load(), 4) << "every thread saw the engine closed";
}

}  // namespace
}  // namespace deskhost::embedder
