/*
 * Creates the built-in plugins once per process and wraps the calls the run loop makes on them in
 * hooks. The plugin list and the hooks share the same instances, so an event passed through a hook
 * reaches the plugin that was registered. The texture hooks differ: they hold no registry and take
 * it as an argument, so each run can have its own.
 */
#include "flutter/builtins.h"

#include <GLFW/glfw3.h>

#include "flutter/accessibility_plugin.h"
#include "flutter/internal/glfw_waiter.h"
#include "flutter/keyevent_plugin.h"
#include "flutter/lifecycle_plugin.h"
#include "flutter/navigation_plugin.h"
#include "flutter/platform_plugin.h"
#include "flutter/textinput_plugin.h"
#include "flutter/texture_registry.h"

namespace deskhost {

// The function-local static is built by the lambda on the first call, and later calls return the
// same object. The reference stays valid until static destruction.
const Builtins& SharedBuiltins() {
  static const Builtins builtins = [] {
    Builtins b;
    // Registration order: navigation, platform, text input, lifecycle, key
    // events, accessibility.
    auto navigation = std::make_shared<NavigationPlugin>();
    auto platform = std::make_shared<PlatformPlugin>([] { internal::GlfwPostEmptyEvent(); });
    // Text input is given the navigation instance that is also registered below, so navigation has
    // to be created first.
    auto textinput = std::make_shared<TextInputPlugin>(navigation);
    auto lifecycle = std::make_shared<LifecyclePlugin>();
    auto keyevent = std::make_shared<KeyEventPlugin>();
    auto accessibility = std::make_shared<AccessibilityPlugin>();
    b.plugins = {navigation, platform, textinput, lifecycle, keyevent, accessibility};

    // Hooks capture the shared pointer by value, so a plugin lives as long as a hook that calls
    // it.
    b.set_keyboard_layout = [textinput](const KeyboardShortcuts& layout) {
      textinput->SetKeyboardLayout(layout);
    };
    b.text_input_key = [textinput](int key, int scancode, int action, int mods) {
      textinput->GlfwKeyCallback(key, scancode, action, mods);
    };
    b.key_event_send = [keyevent](int key, int scancode, int action, int mods) {
      keyevent->SendKeyEvent(key, scancode, action, mods);
    };
    b.text_input_char = [textinput](unsigned int codepoint) {
      textinput->GlfwCharCallback(codepoint);
    };

    b.add_flutter_initialized = [platform](std::function<void()> callback) {
      platform->AddFlutterInitialized(std::move(callback));
    };
    b.execute_platform_tasks = [platform] { platform->ExecuteTasks(); };
    b.close_platform_tasks = [platform] { platform->CloseTasks(); };
    b.lifecycle_iconify = [lifecycle](bool iconified) {
      lifecycle->GlfwIconifyCallback(iconified);
    };

    b.new_texture_registry = [](GLFWwindow* window, embedder::FlutterEngine& engine) {
      // A null registry is returned as it is, without binding a queue, so the caller has to handle
      // null.
      auto registry = NewGlfwTextureRegistry(window, engine);
      // Created on the main thread, which drains its queue.
      if (registry) registry->engine_tasker().BindToCurrentThread();
      return registry;
    };
    b.texture_frame = [](TextureRegistry& registry, int64_t id, size_t width, size_t height) {
      return registry.HandleExternalTexture(id, width, height);
    };
    b.execute_texture_tasks = [](TextureRegistry& registry) {
      registry.engine_tasker().ExecuteTasks();
    };
    b.close_texture_tasks = [](TextureRegistry& registry) { registry.engine_tasker().Close(); };
    return b;
  }();
  return builtins;
}

}  // namespace deskhost
