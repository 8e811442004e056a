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
      new_texture_registry;
  std::function<std::optional<embedder::FlutterOpenGLTexture>(TextureRegistry&, int64_t id,
                                                              size_t width, size_t height)>
      texture_frame;
  std::function<void(TextureRegistry&)> execute_texture_tasks;
  std::function<void(TextureRegistry&)> close_texture_tasks;

  // The editing shortcuts of the text input plugin, set before the engine
  // starts.
  std::function<void(const KeyboardShortcuts&)> set_keyboard_layout;

  // Adds a start-up callback to the platform plugin.
  std::function<void(std::function<void()>)> add_flutter_initialized;

  // Window callbacks. Keys go to the text input plugin first, then
  // to the key event plugin.
  std::function<void(int key, int scancode, int action, int mods)> text_input_key;
  std::function<void(int key, int scancode, int action, int mods)> key_event_send;
  std::function<void(unsigned int codepoint)> text_input_char;
  std::function<void(bool iconified)> lifecycle_iconify;

  // The platform plugin's window queue, drained second per loop,
  // and its release when the loop has ended.
  std::function<void()> execute_platform_tasks;
  std::function<void()> close_platform_tasks;
};

// The process-wide built-ins. Built on first use; main thread.
const Builtins& SharedBuiltins();

}  // namespace deskhost
