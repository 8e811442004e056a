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
  // or an error naming what failed. A failed engine start prints its
  // line and ends the process with status 1 at once. Runs entirely on the
  // calling thread, which must be the process's main thread.
  [[nodiscard]] Status Run();

  const deskhost::Config& config() const { return config_; }

 private:
  struct Running;

  // The phases of Run, in order; each returns with everything it set up
  // recorded in `r`, so the tear-down of `r` undoes exactly that much.
  // Main thread only.

  // GLFW is up and the main window exists with its mode, icon and size
  // limits (the hidden resource window too, when the driver allows one).
  Status CreateWindows(Running& r);
  // The engine, messenger, texture registry and event loop exist, with the
  // message queue bound to this thread, and the engine knows every callback
  // and path it needs; nothing has started yet.
  Status ConfigureEngine(Running& r);
  // The engine runs. On failure the process has ended with status 1 at once,
  // with nothing torn down.
  void StartEngine(Running& r);
  // Every plugin is initialised in registration order, and the start-up
  // route is queued when one is set.
  Status InitPlugins(Running& r);
  // Window metrics are sent and input reaches the engine and the plugins.
  void InstallWindowCallbacks(Running& r);
  // Returns once the main window has been asked to close, with every queue
  // drained in the loop's fixed order on each pass.
  void RunLoop(Running& r);

  deskhost::Config config_;
  const Builtins& builtins_;
  std::unique_ptr<embedder::FlutterEngine> engine_;
  GLFWwindow* window_ = nullptr;
  GLFWwindow* resource_window_ = nullptr;
};

// The application with the process-wide built-in plugins.
std::unique_ptr<Application> NewApplication(const std::vector<Option>& options);

// NewApplication(options)->Run(). Main thread.
[[nodiscard]] Status Run(const std::vector<Option>& options);

}  // namespace deskhost
