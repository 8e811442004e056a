#pragma once
// WindowPort over a GLFW window and the engine binding found through the
// window's user pointer.

#include "flutter/user_pointer.h"
#include "flutter/window_manager.h"

struct GLFWwindow;

namespace deskhost {

// Main thread only, like every GLFW call it makes.
class GlfwWindowPort : public WindowPort {
 public:
  // `window` must carry a UserPointerCell as its user pointer.
  explicit GlfwWindowPort(GLFWwindow* window) : window_(window) {}

  void CursorPos(double* x, double* y) override;
  void FramebufferSize(int* width, int* height) override;
  void WindowSize(int* width, int* height) override;
  void WindowPos(int* x, int* y) override;
  std::vector<MonitorInfo> Monitors() override;
  std::optional<MonitorInfo> PrimaryMonitor() override;
  void SendPointerEvent(const embedder::PointerEvent& event) override;
  void SendWindowMetricsEvent(const embedder::WindowMetricsEvent& event) override;

 private:
  embedder::FlutterEngine& engine();
  GLFWwindow* window_;
};

}  // namespace deskhost
