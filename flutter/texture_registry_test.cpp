/*
 * Tests the registry with no window and no graphics driver. A fake backend answers engine calls
 * with results each test chooses and hands out OpenGL functions that write their calls to a
 * record, which the fixture installs before each test. Tests request frames directly on their own
 * thread, then compare the recorded calls. A test that makes the registry drop a handler must
 * first start the main loop helper, because dropping waits for the deletion queued there.
 */
#include "flutter/texture_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "base/testing/console_capture.h"

namespace deskhost {
namespace {

using ::testing::ElementsAre;
namespace gl = internal::gl;

// OpenGL as the registry sees it through GetProcAddress: every call is
// written down with the thread that made it.
struct GLRecord {
  std::mutex mu;
  std::vector<std::string> calls;
  // Runs parallel to calls: threads[i] made calls[i]. Both are filled and cleared together under
  // mu to keep the indices matched.
  std::vector<std::thread::id> threads;
  // Starts at 40, so a texture name in an expectation can't be confused with a registry id, which
  // counts from 1.
  uint32_t nextName = 40;

  void add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    threads.push_back(std::this_thread::get_id());
  }
  // Hands over the calls made since the last take, so the next expectation sees only new ones. The
  // thread ids are dropped, so a test that needs them must read them before calling this.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    threads.clear();
    return std::exchange(calls, {});
  }
};
// OpenGL functions are plain function pointers and can't carry state, so the fakes reach the
// current test's record through this global.
GLRecord* g_gl = nullptr;

// Needs n of at least 1, since names[0] is read for the record. A first call with n = 1 stores 40
// and records "gen 1 -> 40".
void fakeGenTextures(int32_t n, uint32_t* names) {
  for (int32_t i = 0; i < n; ++i) names[i] = g_gl->nextName++;
  g_gl->add("gen " + std::to_string(n) + " -> " + std::to_string(names[0]));
}
void fakeBindTexture(uint32_t target, uint32_t name) {
  g_gl->add("bind " + std::to_string(target) + " " + std::to_string(name));
}
void fakeTexParameteri(uint32_t target, uint32_t pname, int32_t value) {
  g_gl->add("param " + std::to_string(target) + " " + std::to_string(pname) + " " +
            std::to_string(value));
}
// Records the first pixel byte, which tells the tests whose buffer was uploaded. The pointer must
// therefore lead to at least one byte.
void fakeTexImage2D(uint32_t target, int32_t level, int32_t internal, int32_t w, int32_t h,
                    int32_t border, uint32_t format, uint32_t type, const void* pixels) {
  g_gl->add("image " + std::to_string(target) + " " + std::to_string(level) + " " +
            std::to_string(internal) + " " + std::to_string(w) + "x" + std::to_string(h) + " " +
            std::to_string(border) + " " + std::to_string(format) + " " + std::to_string(type) +
            " first=" + std::to_string(static_cast<const uint8_t*>(pixels)[0]));
}
void fakeDeleteTextures(int32_t n, const uint32_t* names) {
  g_gl->add("delete " + std::to_string(n) + " " + std::to_string(names[0]));
}

class FakeBackend : public TextureRegistry::Backend {
 public:
  std::mutex mu;
  std::vector<std::string> engineCalls;
  // Returned as they are; 0 means success, and a test sets another value to have the engine
  // refuse.
  int32_t registerResult = 0, unregisterResult = 0, markResult = 0;
  std::atomic<int> makeCurrent{0};
  // Makes each lookup return null. It has to be set before the first frame, because the registry
  // loads its functions only once.
  bool glMissing = false;

  int32_t RegisterExternalTexture(int64_t id) override {
    return note("register", id, registerResult);
  }
  int32_t UnregisterExternalTexture(int64_t id) override {
    return note("unregister", id, unregisterResult);
  }
  int32_t MarkExternalTextureFrameAvailable(int64_t id) override {
    return note("frame available", id, markResult);
  }
  void MakeContextCurrent() override { ++makeCurrent; }
  void* GetProcAddress(const char* name) override {
    if (glMissing) return nullptr;
    const std::string n = name;
    if (n == "glGenTextures") return reinterpret_cast<void*>(&fakeGenTextures);
    if (n == "glBindTexture") return reinterpret_cast<void*>(&fakeBindTexture);
    if (n == "glTexParameteri") return reinterpret_cast<void*>(&fakeTexParameteri);
    if (n == "glTexImage2D") return reinterpret_cast<void*>(&fakeTexImage2D);
    if (n == "glDeleteTextures") return reinterpret_cast<void*>(&fakeDeleteTextures);
    // A name without a line above is reported as missing, so a newly used OpenGL function needs
    // its own fake here.
    return nullptr;
  }

 private:
  // Writes the call down whatever the result, so refused calls show up in engineCalls too.
  int32_t note(const char* what, int64_t id, int32_t result) {
    std::lock_guard lock(mu);
    engineCalls.push_back(std::string(what) + " " + std::to_string(id));
    return result;
  }
};

// The main loop: drains the registry's queue on a thread of its own.
class MainLoop {
 public:
  // Returns only once the tasker is bound to the new thread. id_ is written before the atomic
  // ready_ is set, so id() can be read without a lock afterwards.
  explicit MainLoop(internal::Tasker& tasker)
      : thread_([this, &tasker] {
          tasker.BindToCurrentThread();
          id_ = std::this_thread::get_id();
          ready_ = true;
          while (!stop_) {
            tasker.ExecuteTasks();
            // The fixture's registry has no wake function, so the queue is polled about every
            // millisecond instead.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {
    while (!ready_) std::this_thread::yield();
  }
  // Joins before the tasker reference can dangle: the loop is a local of the test body and ends
  // before the fixture's registry does.
  ~MainLoop() {
    stop_ = true;
    thread_.join();
  }
  std::thread::id id() const { return id_; }

 private:
  std::atomic<bool> stop_{false}, ready_{false};
  std::thread::id id_;
  // Declared last so that the flags and id_ are initialised before the thread starts using them.
  std::thread thread_;
};

// Builds w * h * 4 bytes, so 2x3 gives 24, all 1 except the first, which marks the buffer. A zero
// size leaves Pix empty, and the check keeps the marker from being written out of bounds.
std::shared_ptr<const PixelBuffer> pixels(int64_t w, int64_t h, uint8_t first = 9) {
  auto p = std::make_shared<PixelBuffer>();
  p->Width = w;
  p->Height = h;
  p->Pix.assign(static_cast<size_t>(w * h * 4), 1);
  if (!p->Pix.empty()) p->Pix[0] = first;
  return p;
}

class TextureRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { g_gl = &gl_; }
  void TearDown() override { g_gl = nullptr; }

  GLRecord gl_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  // Must follow backend_, which its initialiser reads.
  TextureRegistry registry_{backend_};
};

TEST_F(TextureRegistryTest, IdsStartAtOneAndAreNeverReused) {
  EXPECT_EQ(registry_.NewTexture().id, 1);
  EXPECT_EQ(registry_.NewTexture().id, 2);

  // From several threads at once every id is handed out exactly once.
  std::mutex mu;
  std::set<int64_t> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        const int64_t id = registry_.NewTexture().id;
        // Locked only after the id is fetched, so the NewTexture calls can overlap and just the
        // set is serialised.
        std::lock_guard lock(mu);
        EXPECT_TRUE(ids.insert(id).second) << id;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads take 250 ids each after 1 and 2 are gone. 1000 distinct ids between 3 and 1002
  // leave no gap.
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(*ids.begin(), 3);
  EXPECT_EQ(*ids.rbegin(), 1002);
}

TEST_F(TextureRegistryTest, FramesCreateTheTextureOnceAndUploadEachBuffer) {
  Texture texture = registry_.NewTexture();
  std::vector<std::string> asked;
  // Goes up with each handler call, so the first upload carries 5 and the second 6.
  uint8_t first = 5;
  ASSERT_TRUE(texture
                  .Register([&](int64_t w, int64_t h) {
                    asked.push_back(std::to_string(w) + "x" + std::to_string(h));
                    return ExternalTextureFrame{true, pixels(2, 3, first++)};
                  })
                  .ok());
  ASSERT_TRUE(texture.FrameAvailable().ok());

  // The engine asks for 640x480 but the handler answers with 2x3; the upload below must use the
  // buffer's own size.
  auto frame = registry_.HandleExternalTexture(texture.id, 640, 480);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->Target, gl::kTexture2D);
  EXPECT_EQ(frame->Name, 40u);
  EXPECT_EQ(frame->Format, gl::kRGBA8);
  const std::string tex2d = std::to_string(gl::kTexture2D);
  EXPECT_THAT(gl_.take(), ElementsAre("gen 1 -> 40", "bind " + tex2d + " 40",
                                      "param " + tex2d + " 10242 33069",  // WRAP_S CLAMP_TO_BORDER
                                      "param " + tex2d + " 10243 33069",  // WRAP_T CLAMP_TO_BORDER
                                      "param " + tex2d + " 10241 9729",   // MIN_FILTER LINEAR
                                      "param " + tex2d + " 10240 9729",   // MAG_FILTER LINEAR
                                      "bind " + tex2d + " 40",
                                      "image " + tex2d + " 0 6408 2x3 0 6408 5121 first=5"));

  // The entry kept name 40 from the first frame, so this one only binds and uploads, with no new
  // name or parameters.
  frame = registry_.HandleExternalTexture(texture.id, 320, 200);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->Name, 40u);
  EXPECT_THAT(gl_.take(), ElementsAre("bind " + tex2d + " 40",
                                      "image " + tex2d + " 0 6408 2x3 0 6408 5121 first=6"));
  EXPECT_THAT(asked, ElementsAre("640x480", "320x200"));
  // Once for loading the functions, then once per uploaded frame.
  EXPECT_EQ(backend_->makeCurrent.load(), 3);
  EXPECT_THAT(backend_->engineCalls, ElementsAre("register 1", "frame available 1"));
}

TEST_F(TextureRegistryTest, FramesWithoutPixelsShowNothingAndCreateNoTexture) {
  // The first three cases are turned away before any texture work. The last one gets as far as the
  // upload helper, which must refuse it: 2x2 needs 16 bytes and only 4 are there.
  struct Case {
    const char* name;
    ExternalTextureFrame frame;
  } cases[] = {
      {"no frame", {false, pixels(2, 2)}},
      {"no buffer", {true, nullptr}},
      {"empty buffer", {true, pixels(0, 0)}},
      {"buffer shorter than its size",
       {true, std::make_shared<PixelBuffer>(PixelBuffer{{1, 2, 3, 4}, 2, 2})}},
  };
  for (const auto& c : cases) {
    Texture texture = registry_.NewTexture();
    // Capturing c by reference works because the handler is only called within this iteration.
    ASSERT_TRUE(texture.Register([&](int64_t, int64_t) { return c.frame; }).ok());
    EXPECT_FALSE(registry_.HandleExternalTexture(texture.id, 10, 10).has_value()) << c.name;
    // rfind with position 0 matches only at the start, so this looks for calls beginning with
    // "gen".
    for (const auto& call : gl_.take())
      EXPECT_EQ(call.rfind("gen", 0), std::string::npos) << c.name;
  }
}

TEST_F(TextureRegistryTest, AFrameForAnUnknownIdPrintsALineAndShowsNothing) {
  testing::ConsoleCapture console;
  EXPECT_FALSE(registry_.HandleExternalTexture(77, 10, 10).has_value());
  EXPECT_THAT(console.host_lines(),
              ElementsAre("deskhost: no texture handler found for Texture ID: 77"));
  // The functions are loaded before the id is looked up, so this also checks that loading makes no
  // OpenGL calls.
  EXPECT_TRUE(gl_.take().empty());
}

TEST_F(TextureRegistryTest, MissingGLFunctionsShowNothing) {
  backend_->glMissing = true;
  Texture texture = registry_.NewTexture();
  ASSERT_TRUE(
      texture.Register([](int64_t, int64_t) {
               return ExternalTextureFrame{true, pixels(1, 1)};
             })
          .ok());
  EXPECT_FALSE(registry_.HandleExternalTexture(texture.id, 1, 1).has_value());
  // Loading is not tried again for the second frame; the earlier failure has to hold.
  EXPECT_FALSE(registry_.HandleExternalTexture(texture.id, 1, 1).has_value());
}

TEST_F(TextureRegistryTest, EngineRefusalsGiveTheirErrors) {
  // Needed because a refused Register removes its handler, which waits for this loop to run the
  // deletion.
  MainLoop loop(registry_.engine_tasker());
  Texture texture = registry_.NewTexture();
  auto frames = [](int64_t, int64_t) { return ExternalTextureFrame{true, pixels(1, 1)}; };

  backend_->registerResult = 2;
  Status s = texture.Register(frames);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "'deskhost' couldn't register texture with id: 1");
  {
    // The refused registration left no handler behind.
    testing::ConsoleCapture console;
    // The id is unknown again, so the frame gives nothing and prints the single line counted
    // below.
    EXPECT_FALSE(registry_.HandleExternalTexture(1, 1, 1).has_value());
    EXPECT_EQ(console.host_lines().size(), 1u);
  }

  // A refused id isn't used up: the same Texture can register again.
  backend_->registerResult = 0;
  ASSERT_TRUE(texture.Register(frames).ok());
  backend_->markResult = 1;
  s = texture.FrameAvailable();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "'deskhost' couldn't mark frame available of texture with id: 1");

  // On refusal UnRegister returns before removing the handler, so the entry and its texture stay
  // usable.
  backend_->unregisterResult = 3;
  s = texture.UnRegister();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "'deskhost' couldn't unregisters texture with id: 1");
  // Still registered: frames keep coming.
  EXPECT_TRUE(registry_.HandleExternalTexture(1, 1, 1).has_value());
}

TEST_F(TextureRegistryTest, UnRegisterDeletesTheTextureOnTheMainLoopAndForgetsTheHandler) {
  MainLoop loop(registry_.engine_tasker());
  (void)registry_.NewTexture();
  // Takes the second id, so the engine calls and the message below must carry this texture's own
  // id and not simply 1.
  Texture texture = registry_.NewTexture();
  ASSERT_EQ(texture.id, 2);
  ASSERT_TRUE(
      texture.Register([](int64_t, int64_t) {
               return ExternalTextureFrame{true, pixels(1, 1)};
             })
          .ok());
  // The texture is created by its first uploaded frame; without this there would be no name to
  // delete.
  auto frame = registry_.HandleExternalTexture(2, 1, 1);
  ASSERT_TRUE(frame.has_value());
  (void)gl_.take();

  // Returns after the main loop has run the deletion, so the record can be checked at once.
  ASSERT_TRUE(texture.UnRegister().ok());
  {
    // Reads the record in place under its lock, since take() would clear the thread ids.
    std::lock_guard lock(gl_.mu);
    // Asserts rather than expects, so threads[0] is read only when a call was recorded.
    ASSERT_THAT(gl_.calls, ElementsAre("delete 1 " + std::to_string(frame->Name)));
    EXPECT_EQ(gl_.threads[0], loop.id());
  }
  EXPECT_THAT(backend_->engineCalls, ElementsAre("register 2", "unregister 2"));
  testing::ConsoleCapture console;
  EXPECT_FALSE(registry_.HandleExternalTexture(2, 1, 1).has_value());
  EXPECT_THAT(console.host_lines(),
              ElementsAre("deskhost: no texture handler found for Texture ID: 2"));
}

}  // namespace
}  // namespace deskhost
