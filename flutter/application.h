#pragma once
// One run of the host: the window, the engine in it, the plugins, the main
// loop, and the tear-down when the window closes.

#include <memory>
#include <vector>

#include "base/error.h"
#include "flutter/builtins.h"
#include "flutter/embedder/flutter_engine.h"
#include "flutter/options.h"

struct GLFWwindow;

namespace deskhost {

class Application {
 public:
  // Starts from the defaults, appends the built-in plugins of `builtins`
  // after `options` and applies every option in list order.
  Application(const std::vector<Option>& options, const Builtins& builtins);
  ~Application();

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs until the main window is closed. Returns nothing on a clean close,
  // or an error naming the failed step. A failed engine start prints its
  // line and ends the process with status 1 at once. Runs entirely on the
  // calling thread, which must be the process's main thread.
  [[nodiscard]] Status Run();

  const deskhost::config& config() const { return config_; }

 private:
  struct Running;

  deskhost::config config_;
  const Builtins& builtins_;
  std::unique_ptr<embedder::FlutterEngine> engine_;
  GLFWwindow* window_ = nullptr;
  GLFWwindow* resourceWindow_ = nullptr;
};

// The application with the process-wide built-in plugins.
std::unique_ptr<Application> NewApplication(const std::vector<Option>& options);

// NewApplication(options)->Run(). Main thread.
[[nodiscard]] Status Run(const std::vector<Option>& options);

}  // namespace deskhost
