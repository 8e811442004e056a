#pragma once
// The "flutter/platform" channel: clipboard, window title, the system back
// action and a few requests that need nothing from a desktop window.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "flutter/internal/tasker.h"
#include "flutter/platform_window.h"
#include "flutter/plugin/method_channel.h"
#include "flutter/plugins.h"

namespace deskhost {

// What "SystemNavigator.pop" does with the window.
enum class PopBehavior : int64_t {
  kNone = 0,
  kHide = 1,
  kIconify = 2,
  kClose = 3,
};

class PlatformPlugin final : public Plugin, public PluginGLFW {
 public:
  // `wake` makes the main loop look at the window queue at once
  // (glfwPostEmptyEvent in the host); it may be empty.
  explicit PlatformPlugin(std::function<void()> wake = {});
  ~PlatformPlugin() override;

  // Creates the window queue, bound to the calling thread as its drainer.
  // Main thread.
  Status InitPlugin(plugin::BinaryMessenger& messenger) override;
  // Attach over the GLFW window. Main thread.
  Status InitPluginGLFW(GLFWwindow* window) override;

  // Binds the window and registers the channel's handlers. After InitPlugin;
  // main thread. `window` is used only on the thread draining the queue.
  void Attach(std::shared_ptr<PlatformWindow> window);

  // The reaction to "SystemNavigator.pop"; None unless changed. Any thread.
  void SetPopBehavior(PopBehavior behavior) { pop_behavior_.store(behavior); }

  // Appends a start-up callback. Callbacks run in order on the handler task
  // of every "SystemChrome.setApplicationSwitcherDescription", after the
  // title is set. Any thread.
  void AddFlutterInitialized(std::function<void()> callback);

  // Runs the window work offered by the handler tasks. Main thread, drained
  // second in each iteration of the main loop.
  void ExecuteTasks();
  // Releases handler tasks still waiting for the main loop; their window work
  // does not run. Main thread, after the main loop.
  void CloseTasks();

 private:
  // Everything a handler task needs; shared so that a task outliving a run
  // never touches freed state.
  struct Bound {
    std::shared_ptr<internal::Tasker> glfw_tasker;
    std::shared_ptr<PlatformWindow> window;
  };

  Result<plugin::CodecValue> HandleClipboardSetData(const Bound& b, const plugin::CodecValue& args);
  Result<plugin::CodecValue> HandleClipboardGetData(const Bound& b, const plugin::CodecValue& args);
  Result<plugin::CodecValue> HandleWindowSetTitle(const Bound& b, const plugin::CodecValue& args);
  Result<plugin::CodecValue> HandleSystemNavigatorPop(const Bound& b);
  std::shared_ptr<internal::Tasker> tasker();

  const std::function<void()> wake_;
  std::atomic<PopBehavior> pop_behavior_{PopBehavior::kNone};
  plugin::BinaryMessenger* messenger_ = nullptr;  // main thread

  std::mutex mu_;
  std::shared_ptr<internal::Tasker> glfw_tasker_;           // guarded by mu_
  std::vector<std::function<void()>> flutter_initialized_;  // guarded by mu_
  std::unique_ptr<plugin::MethodChannel> channel_;          // main thread
};

}  // namespace deskhost
