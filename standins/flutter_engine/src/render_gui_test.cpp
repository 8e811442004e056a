// The engine renders into a real GLFW window through the host callbacks
// only: after it has presented frames, the window shows the application's
// clear colour.
#include <GLFW/glfw3.h>

#include <gtest/gtest.h>

#include "engine_control.h"
#include "fake_host.h"
#include "window_pixel.h"

// Under the sanitizers Mesa's driver is the noise: its threads are not
// instrumented (TSan), and it is unloaded holding strings it never freed, so
// the leak report cannot name it (LSan; the engine's own leaks are checked
// by the unit tests). The runtimes ask these hooks at start.
extern "C" const char* __tsan_default_suppressions() { return "race:swrast_dri.so\n"; }
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace standin::testing {
namespace {

using namespace std::chrono_literals;

GLFWwindow* g_window = nullptr;

bool MakeCurrent(void*) {
  glfwMakeContextCurrent(g_window);
  return true;
}
bool ClearCurrent(void*) {
  glfwMakeContextCurrent(nullptr);
  return true;
}
bool Present(void*) {
  glfwSwapBuffers(g_window);
  return true;
}
void* Resolve(void*, const char* name) { return reinterpret_cast<void*>(glfwGetProcAddress(name)); }

TEST(RenderGuiTest, WindowShowsTheApplicationsClearColour) {
  ASSERT_TRUE(glfwInit()) << "no display";
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  g_window = glfwCreateWindow(160, 120, "engine", nullptr, nullptr);
  ASSERT_NE(nullptr, g_window);

  FakeHost host;
  const std::string socket = host.assets_path + "/../control.sock";
  setenv("LUMORA_ENGINE_CONTROL", socket.c_str(), 1);
  host.config.open_gl.make_current = MakeCurrent;
  host.config.open_gl.clear_current = ClearCurrent;
  host.config.open_gl.present = Present;
  host.config.open_gl.gl_proc_resolver = Resolve;
  host.config.open_gl.make_resource_current = nullptr;
  host.config.open_gl.gl_external_texture_frame_callback = nullptr;
  ASSERT_EQ(kSuccess, host.Run());
  auto control = EngineControl::Connect(socket, 5s);
  ASSERT_TRUE(control);
  ASSERT_TRUE((*control->Call(R"({"cmd":"set_color","color":"#ff8000"})"))["ok"].IsTrue());

  int w = 0, h = 0;
  glfwGetFramebufferSize(g_window, &w, &h);
  FlutterWindowMetricsEvent metrics{sizeof(metrics), static_cast<size_t>(w), static_cast<size_t>(h),
                                    1.0};
  ASSERT_EQ(kSuccess, FlutterEngineSendWindowMetricsEvent(host.engine, &metrics));
  ASSERT_TRUE(control->WaitFor("frame", 2, 10s));
  auto frames = control->Entries("frame");
  ASSERT_TRUE(frames[0]["presented"].IsTrue());
  control.reset();
  host.Shutdown();  // the render thread is gone; the context is free
  unsetenv("LUMORA_ENGINE_CONTROL");

  // What the X server shows, as a screenshot would.
  const int64_t pixel = ReadWindowPixel(g_window, w / 2, h / 2);
  ASSERT_GE(pixel, 0);
  EXPECT_EQ(0xFF, (pixel >> 16) & 0xFF);
  EXPECT_NEAR(0x80, (pixel >> 8) & 0xFF, 1);
  EXPECT_EQ(0x00, pixel & 0xFF);
  glfwDestroyWindow(g_window);
  glfwTerminate();
}

}  // namespace
}  // namespace standin::testing
