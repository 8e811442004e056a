#pragma once
// External OpenGL textures: a plugin hands over RGBA pixels per frame and the
// engine draws them inside the Flutter application.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/error.h"
#include "flutter/embedder/flutter_engine.h"
#include "flutter/internal/gl_texture.h"
#include "flutter/internal/tasker.h"

struct GLFWwindow;

namespace deskhost {

// One frame's pixels: 4 bytes per pixel in R, G, B, A order, rows back to
// back.
struct PixelBuffer {
  std::vector<uint8_t> Pix;
  int64_t Width = 0;
  int64_t Height = 0;
};

// What a frame function answers: whether a frame is available, and its
// pixels (may be null).
struct ExternalTextureFrame {
  bool available = false;
  std::shared_ptr<const PixelBuffer> buffer;
};

// A plugin's frame function: takes the size the engine asks for. Runs on the
// engine's rendering thread.
using ExternalTextureHandlerFunc =
    std::function<ExternalTextureFrame(int64_t width, int64_t height)>;

class TextureRegistry;

// One texture id of a registry. Copyable; the registry must outlive it.
class Texture {
 public:
  int64_t id = 0;

  // Stores `handler` for the id and asks the engine to register it. Any
  // thread but the main one (a refusal removes the handler again, which
  // waits for the main loop).
  [[nodiscard]] Status Register(ExternalTextureHandlerFunc handler);
  // Tells the engine a new frame is ready. Any thread.
  [[nodiscard]] Status FrameAvailable();
  // Asks the engine to unregister the id, then deletes the OpenGL texture
  // on the main thread and forgets the handler. Any thread but the main one.
  [[nodiscard]] Status UnRegister();

 private:
  friend class TextureRegistry;
  Texture(int64_t texture_id, TextureRegistry* registry) : id(texture_id), registry_(registry) {}
  TextureRegistry* registry_;
};

class TextureRegistry {
 public:
  // The engine and window calls the registry makes. Implemented over the
  // engine binding and GLFW for the run loop, and by fakes in tests.
  class Backend {
   public:
    virtual ~Backend() = default;
    // Engine results: 0 success. Any thread.
    virtual embedder::EngineResult RegisterExternalTexture(int64_t id) = 0;
    virtual embedder::EngineResult UnregisterExternalTexture(int64_t id) = 0;
    virtual embedder::EngineResult MarkExternalTextureFrameAvailable(int64_t id) = 0;
    // Makes the main window's context current on the calling thread.
    virtual void MakeContextCurrent() = 0;
    // An OpenGL function of that context; a current context is required.
    virtual void* GetProcAddress(const char* name) = 0;
  };

  // `wake` (glfwPostEmptyEvent in the host) wakes the main loop when work
  // is handed to engine_tasker. Main thread.
  TextureRegistry(std::shared_ptr<Backend> backend, std::function<void()> wake = {});

  TextureRegistry(const TextureRegistry&) = delete;
  TextureRegistry& operator=(const TextureRegistry&) = delete;

  // A fresh id, 1 for the first; never reused. Any thread.
  Texture NewTexture();

  // The engine's frame callback for external textures. Engine rendering
  // thread; takes only the read lock of the handler table.
  std::optional<embedder::FlutterOpenGLTexture> HandleExternalTexture(int64_t id, size_t width,
                                                                      size_t height);

  // Main-thread work (texture deletion); drained fourth per loop iteration.
  internal::Tasker& engine_tasker() { return engine_tasker_; }

 private:
  friend class Texture;
  struct Entry;

  void SetHandler(int64_t id, ExternalTextureHandlerFunc handler);
  // Deletes the entry's OpenGL texture on the main thread, then the entry.
  // Waits for the main loop under the write lock: not on the main thread.
  void RemoveHandler(int64_t id);
  Backend& backend() { return *backend_; }

  const std::shared_ptr<Backend> backend_;
  internal::Tasker engine_tasker_;

  std::shared_mutex channels_lock_;
  std::map<int64_t, std::shared_ptr<Entry>> channels_;  // guarded by channels_lock_

  std::mutex textures_lock_;
  int64_t texture_ = 0;  // guarded by textures_lock_; last id handed out

  std::once_flag gl_init_;
  internal::GLTextureFunctions gl_;  // written once under gl_init_
};

// The run's registry over the main window and the engine binding; both must
// outlive it. Main thread.
std::shared_ptr<TextureRegistry> NewGlfwTextureRegistry(GLFWwindow* window,
                                                        embedder::FlutterEngine& engine);

}  // namespace deskhost
