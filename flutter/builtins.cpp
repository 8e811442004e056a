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

const Builtins& SharedBuiltins() {
  static const Builtins builtins = [] {
    Builtins b;
    // Registration order: navigation, platform, text input, lifecycle, key
    // events, accessibility.
    auto navigation = std::make_shared<NavigationPlugin>();
    auto platform = std::make_shared<PlatformPlugin>([] { internal::GlfwPostEmptyEvent(); });
    auto textinput = std::make_shared<TextInputPlugin>(navigation);
    auto lifecycle = std::make_shared<LifecyclePlugin>();
    auto keyevent = std::make_shared<KeyEventPlugin>();
    auto accessibility = std::make_shared<AccessibilityPlugin>();
    b.plugins = {navigation, platform, textinput, lifecycle, keyevent, accessibility};

    b.setKeyboardLayout = [textinput](const KeyboardShortcuts& layout) {
      textinput->SetKeyboardLayout(layout);
    };
    b.textInputKey = [textinput](int key, int scancode, int action, int mods) {
      textinput->GlfwKeyCallback(key, scancode, action, mods);
    };
    b.keyEventSend = [keyevent](int key, int scancode, int action, int mods) {
      keyevent->SendKeyEvent(key, scancode, action, mods);
    };
    b.textInputChar = [textinput](unsigned int codepoint) {
      textinput->GlfwCharCallback(codepoint);
    };

    b.addFlutterInitialized = [platform](std::function<void()> callback) {
      platform->AddFlutterInitialized(std::move(callback));
    };
    b.executePlatformTasks = [platform] { platform->ExecuteTasks(); };
    b.closePlatformTasks = [platform] { platform->CloseTasks(); };
    b.lifecycleIconify = [lifecycle](bool iconified) { lifecycle->GlfwIconifyCallback(iconified); };

    b.newTextureRegistry = [](GLFWwindow* window, embedder::FlutterEngine& engine) {
      auto registry = NewGlfwTextureRegistry(window, engine);
      // Created on the main thread, which drains its queue.
      if (registry) registry->engineTasker().BindToCurrentThread();
      return registry;
    };
    b.textureFrame = [](TextureRegistry& registry, int64_t id, size_t width, size_t height) {
      return registry.handleExternalTexture(id, width, height);
    };
    b.executeTextureTasks = [](TextureRegistry& registry) {
      registry.engineTasker().ExecuteTasks();
    };
    b.closeTextureTasks = [](TextureRegistry& registry) { registry.engineTasker().Close(); };
    return b;
  }();
  return builtins;
}

}  // namespace deskhost
