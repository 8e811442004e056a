/*
 * Passes geometry queries straight to GLFW, copies monitor data into plain MonitorInfo values, and
 * forwards pointer and metrics events to the engine binding, looked up afresh for each send.
 */
#include "flutter/glfw_window_port.h"

#include <GLFW/glfw3.h>

namespace deskhost {
namespace {

MonitorInfo describe(GLFWmonitor* monitor) {
  MonitorInfo info;
  glfwGetMonitorPos(monitor, &info.x, &info.y);
  // GLFW returns null when it fails; has_video_mode is then not set here, so check it before using
  // the mode size.
  if (const GLFWvidmode* mode = glfwGetVideoMode(monitor)) {
    info.has_video_mode = true;
    info.mode_width = mode->width;
    info.mode_height = mode->height;
  }
  glfwGetMonitorPhysicalSize(monitor, &info.width_mm, nullptr);
  return info;
}

}  // namespace

embedder::FlutterEngine& GlfwWindowPort::engine() {
  // Dereferences both the cell and its engine, so both must be set before the first event is sent.
  return *static_cast<UserPointerCell*>(glfwGetWindowUserPointer(window_))->engine;
}

void GlfwWindowPort::CursorPos(double* x, double* y) { glfwGetCursorPos(window_, x, y); }

void GlfwWindowPort::FramebufferSize(int* width, int* height) {
  glfwGetFramebufferSize(window_, width, height);
}

void GlfwWindowPort::WindowSize(int* width, int* height) {
  glfwGetWindowSize(window_, width, height);
}

void GlfwWindowPort::WindowPos(int* x, int* y) { glfwGetWindowPos(window_, x, y); }

std::vector<MonitorInfo> GlfwWindowPort::Monitors() {
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  std::vector<MonitorInfo> out;
  // On failure GLFW sets count to 0, so the null array is not touched and the result is empty.
  for (int i = 0; i < count; ++i) out.push_back(describe(monitors[i]));
  return out;
}

std::optional<MonitorInfo> GlfwWindowPort::PrimaryMonitor() {
  GLFWmonitor* primary = glfwGetPrimaryMonitor();
  if (primary == nullptr) return std::nullopt;
  return describe(primary);
}

void GlfwWindowPort::SendPointerEvent(const embedder::PointerEvent& event) {
  (void)engine().SendPointerEvent(event);  // results are not acted on
}

void GlfwWindowPort::SendWindowMetricsEvent(const embedder::WindowMetricsEvent& event) {
  (void)engine().SendWindowMetricsEvent(event);
}

}  // namespace deskhost
