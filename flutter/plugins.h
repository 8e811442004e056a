#pragma once
// The interface every plugin of the host implements.

#include <string>

#include "base/error.h"
#include "flutter/plugin/binary_messenger.h"

struct GLFWwindow;

namespace deskhost {

class TextureRegistry;

// A plugin registers its channels on the messenger when the run loop
// initialises it, in registration order. Every Init* runs on the main thread
// before the main loop starts.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // `messenger` lives for the whole run.
  [[nodiscard]] virtual Status InitPlugin(plugin::BinaryMessenger& messenger) = 0;
  // Name used in start-up errors; the dynamic type's name unless overridden.
  virtual std::string TypeName() const;
};

// Optional: a plugin that needs the main window. Detected at run time.
class PluginGLFW {
 public:
  virtual ~PluginGLFW() = default;
  // `window` lives until the run returns.
  [[nodiscard]] virtual Status InitPluginGLFW(GLFWwindow* window) = 0;
};

// Optional: a plugin that shows external textures. Detected at run time.
class PluginTexture {
 public:
  virtual ~PluginTexture() = default;
  // `registry` lives until the run returns.
  [[nodiscard]] virtual Status InitPluginTexture(TextureRegistry* registry) = 0;
};

}  // namespace deskhost
