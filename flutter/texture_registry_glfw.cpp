/*
 * Joins the texture registry to the real window and engine: engine calls go straight to the engine
 * binding with their results unchanged, context calls go to GLFW for the one window, and the
 * factory at the end builds a registry that posts an empty GLFW event to wake the main loop.
 */
#include <GLFW/glfw3.h>

#include "flutter/internal/glfw_waiter.h"
#include "flutter/texture_registry.h"

namespace deskhost {
namespace {

class GlfwTextureBackend final : public TextureRegistry::Backend {
 public:
  GlfwTextureBackend(GLFWwindow* window, embedder::FlutterEngine& engine)
      : window_(window), engine_(engine) {}

  embedder::EngineResult RegisterExternalTexture(int64_t id) override {
    return engine_.RegisterExternalTexture(id);
  }
  embedder::EngineResult UnregisterExternalTexture(int64_t id) override {
    return engine_.UnregisterExternalTexture(id);
  }
  embedder::EngineResult MarkExternalTextureFrameAvailable(int64_t id) override {
    return engine_.MarkExternalTextureFrameAvailable(id);
  }
  void MakeContextCurrent() override { glfwMakeContextCurrent(window_); }
  void* GetProcAddress(const char* name) override {
    // GLFW returns a function pointer type, while the interface carries void*, hence the cast.
    return reinterpret_cast<void*>(glfwGetProcAddress(name));
  }

 private:
  // Borrowed like the engine below; destroying the backend closes neither.
  GLFWwindow* window_;
  embedder::FlutterEngine& engine_;
};

}  // namespace

std::shared_ptr<TextureRegistry> NewGlfwTextureRegistry(GLFWwindow* window,
                                                        embedder::FlutterEngine& engine) {
  return std::make_shared<TextureRegistry>(std::make_shared<GlfwTextureBackend>(window, engine),
                                           [] { internal::GlfwPostEmptyEvent(); });
}

}  // namespace deskhost
