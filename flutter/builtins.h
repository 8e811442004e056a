#pragma once
// Where the built-in plugins (navigation, platform, text input, lifecycle,
// key events, accessibility) and the texture registry meet the run loop.
//
// Each member is optional: the run skips whatever a hook left empty would do.
// Every hook runs on the main thread, called by Application::Run.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "flutter/embedder/flutter_engine.h"
#include "flutter/options.h"
#include "flutter/plugins.h"

struct GLFWwindow;

namespace deskhost {

class TextureRegistry;

struct Builtins {
  // The six built-in plugins in registration order: navigation, platform,
  // text input, lifecycle, key events, accessibility. Single shared
  // instances, appended by NewApplication after the caller's options.
  std::vector<std::shared_ptr<Plugin>> plugins;

  // The run's texture registry (its queue bound to the creating main
  // thread), its frame handler (the engine's rendering thread) and its
  // main-thread queue (drained fourth per loop).
  std::function<std::shared_ptr<TextureRegistry>(GLFWwindow* window,
                                                 embedder::FlutterEngine& engine)>
      newTextureRegistry;
  std::function<std::optional<embedder::FlutterOpenGLTexture>(TextureRegistry&, int64_t id,
                                                              size_t width, size_t height)>
      textureFrame;
  std::function<void(TextureRegistry&)> executeTextureTasks;
  std::function<void(TextureRegistry&)> closeTextureTasks;

  // The editing shortcuts of the text input plugin, set before the engine
  // starts.
  std::function<void(const KeyboardShortcuts&)> setKeyboardLayout;

  // Adds a start-up callback to the platform plugin.
  std::function<void(std::function<void()>)> addFlutterInitialized;

  // Window callbacks. Keys go to the text input plugin first, then
  // to the key event plugin.
  std::function<void(int key, int scancode, int action, int mods)> textInputKey;
  std::function<void(int key, int scancode, int action, int mods)> keyEventSend;
  std::function<void(unsigned int codepoint)> textInputChar;
  std::function<void(bool iconified)> lifecycleIconify;

  // The platform plugin's window queue, drained second per loop,
  // and its release when the loop has ended.
  std::function<void()> executePlatformTasks;
  std::function<void()> closePlatformTasks;
};

// The process-wide built-ins. Built on first use; main thread.
const Builtins& SharedBuiltins();

}  // namespace deskhost
