#pragma once
// The main-window operations the platform plugin needs: clipboard, title,
// hide, iconify and the close flag. Implemented over GLFW for the run loop
// and by fakes in tests.

#include <memory>
#include <string>

#include "base/error.h"

struct GLFWwindow;

namespace deskhost {

// Every call happens on the main thread (the platform plugin reaches it
// through its window Tasker).
class PlatformWindow {
 public:
  virtual ~PlatformWindow() = default;
  virtual void SetClipboardString(const std::string& text) = 0;
  // Fails when the clipboard holds no text; the error names the cause the
  // windowing layer reported.
  [[nodiscard]] virtual Result<std::string> GetClipboardString() = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void Hide() = 0;
  [[nodiscard]] virtual Status Iconify() = 0;
  virtual void SetShouldClose() = 0;
};

// PlatformWindow over a GLFW window. `window` must outlive the result.
std::shared_ptr<PlatformWindow> NewGlfwPlatformWindow(GLFWwindow* window);

}  // namespace deskhost
