/*
 * Carries out the window operations by passing each to GLFW with the window pointer taken at
 * construction. The two calls that can report failure, reading the clipboard and iconifying, clear
 * GLFW's pending error, make the call and then read the error back.
 */
#include <GLFW/glfw3.h>

#include "flutter/platform_window.h"

namespace deskhost {
namespace {

// The error GLFW recorded for this thread, if any, cleared on reading.
std::optional<Error> takeGlfwError() {
  const char* description = nullptr;
  if (glfwGetError(&description) == GLFW_NO_ERROR) return std::nullopt;
  return Error(description != nullptr ? description : "unknown windowing error");
}

class GlfwPlatformWindow final : public PlatformWindow {
 public:
  explicit GlfwPlatformWindow(GLFWwindow* window) : window_(window) {}

  void SetClipboardString(const std::string& text) override {
    glfwSetClipboardString(window_, text.c_str());
  }

  Result<std::string> GetClipboardString() override {
    (void)takeGlfwError();  // a stale error must not be read as this call's
    const char* text = glfwGetClipboardString(window_);
    // A null result may come without a recorded error, so a fixed text stands in as the cause.
    if (text == nullptr) {
      auto error = takeGlfwError();
      return error ? *error : Error("the clipboard holds no text");
    }
    return std::string(text);
  }

  void SetTitle(const std::string& title) override { glfwSetWindowTitle(window_, title.c_str()); }

  void Hide() override { glfwHideWindow(window_); }

  Status Iconify() override {
    (void)takeGlfwError();
    // GLFW returns nothing here, so the error read afterwards is the one sign of failure.
    glfwIconifyWindow(window_);
    if (auto error = takeGlfwError()) return *error;
    return Ok();
  }

  // Raises the flag only; the window stays open until the code that polls the flag reacts.
  void SetShouldClose() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }

 private:
  GLFWwindow* window_;
};

}  // namespace

std::shared_ptr<PlatformWindow> NewGlfwPlatformWindow(GLFWwindow* window) {
  return std::make_shared<GlfwPlatformWindow>(window);
}

}  // namespace deskhost
