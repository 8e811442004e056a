// The real waiter and GL helper under a display.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "flutter/internal/gl_texture.h"
#include "flutter/internal/glfw_waiter.h"
#include "flutter/internal/tasker.h"

namespace deskhost::internal {
namespace {

using namespace std::chrono_literals;

class GlfwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!glfwInit()) GTEST_SKIP() << "no display";
  }
  void TearDown() override { glfwTerminate(); }
};

// A hand-over from another thread wakes a main thread sleeping in the
// window system instead of leaving it asleep for the whole time-out.
TEST_F(GlfwTest, TaskerOfferWakesTheWaitingMainThread) {
  Tasker tasker(GlfwPostEmptyEvent);
  bool ran = false;
  std::thread other([&] {
    std::this_thread::sleep_for(100ms);  // let the main thread fall asleep
    tasker.Do([&] { ran = true; });
  });
  const auto start = std::chrono::steady_clock::now();
  while (!ran) {
    GlfwWaitEventsTimeout(30.0);
    tasker.ExecuteTasks();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  other.join();
  EXPECT_LT(took, 20s) << "the wait ran to its time-out: the offer did not wake it";
}

// Work the main thread queues for itself needs no trip through the window
// system, but its next wait must not sleep.
TEST_F(GlfwTest, SelfWakeMakesTheNextWaitReturnAtOnce) {
  GlfwWaitEventsTimeout(0.001);  // this thread is now the waiting one
  GlfwPostEmptyEvent();
  const auto start = std::chrono::steady_clock::now();
  GlfwWaitEventsTimeout(30.0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the self-wake was lost";
}

// The wake that ends a sleep is read by the next wait instead of at once:
// that wait must not sleep over a wake posted before its read (work queued
// with it would wait out the time-out), and once it has read the descriptor
// the wait after it sleeps until a new wake.
TEST_F(GlfwTest, AWakeReadByTheNextWaitIsNeverSleptOver) {
  using Clock = std::chrono::steady_clock;
  GlfwWaitEventsTimeout(0.001);  // this thread is now the waiting one
  auto wakeAfter = [](std::chrono::milliseconds delay) {
    return std::thread([delay] {
      std::this_thread::sleep_for(delay);
      GlfwPostEmptyEvent();
    });
  };
  std::thread first = wakeAfter(100ms);
  auto start = Clock::now();
  GlfwWaitEventsTimeout(30.0);
  first.join();
  ASSERT_LT(Clock::now() - start, 20s) << "the first wake did not end the sleep";

  wakeAfter(0ms).join();  // a second wake before the next wait
  start = Clock::now();
  GlfwWaitEventsTimeout(30.0);
  EXPECT_LT(Clock::now() - start, 20s) << "slept over a wake posted before the wait";

  std::thread late = wakeAfter(200ms);
  start = Clock::now();
  GlfwWaitEventsTimeout(30.0);
  const auto took = Clock::now() - start;
  late.join();
  EXPECT_GE(took, 150ms) << "returned at once: a wake already read stayed pending";
  EXPECT_LT(took, 20s) << "the late wake did not end the sleep";
}

// A loop that wakes itself before every wait never sleeps, yet the window
// system's events still reach it: its requests are sent and the answers read.
TEST_F(GlfwTest, ALoopThatKeepsWakingItselfStillGetsWindowEvents) {
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  GLFWwindow* window = glfwCreateWindow(200, 100, "self-woken", nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  static int resized_width = 0;
  resized_width = 0;
  glfwSetWindowSizeCallback(window, [](GLFWwindow*, int width, int) { resized_width = width; });
  GlfwWaitEventsTimeout(0.001);  // this thread is now the waiting one
  glfwSetWindowSize(window, 320, 100);
  // Passes are counted, not timed: each leaves the server a moment to answer.
  constexpr int kPasses = 5000;
  int passes = 0;
  while (resized_width != 320 && passes < kPasses) {
    GlfwPostEmptyEvent();
    GlfwWaitEventsTimeout(30.0);
    ++passes;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(resized_width, 320) << "no resize event in " << passes << " self-woken passes";
  glfwDestroyWindow(window);
}

TEST_F(GlfwTest, UploadedPixelsReadBack) {
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  GLFWwindow* w = glfwCreateWindow(1, 1, "", nullptr, nullptr);
  if (w == nullptr) GTEST_SKIP() << "no OpenGL 3.3 context";
  glfwMakeContextCurrent(w);

  GLTextureFunctions gl;
  ASSERT_TRUE(
      gl.Load([](const char* n) { return reinterpret_cast<void*>(glfwGetProcAddress(n)); }).ok());
  using GetTexImage = void (*)(uint32_t, int32_t, uint32_t, uint32_t, void*);
  auto get_tex_image = reinterpret_cast<GetTexImage>(glfwGetProcAddress("glGetTexImage"));
  ASSERT_NE(get_tex_image, nullptr);

  const std::vector<uint8_t> pix = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint32_t name = 0;
  auto desc = gl.Frame(&name, PixelView{pix.data(), pix.size(), 2, 2});
  ASSERT_TRUE(desc.has_value());
  EXPECT_NE(name, 0u);
  std::vector<uint8_t> back(16, 0);
  get_tex_image(gl::kTexture2D, 0, gl::kRGBA, gl::kUnsignedByte, back.data());
  EXPECT_EQ(back, pix);
  gl.DeleteTexture(name);
  glfwMakeContextCurrent(nullptr);
  glfwDestroyWindow(w);
}

}  // namespace
}  // namespace deskhost::internal
