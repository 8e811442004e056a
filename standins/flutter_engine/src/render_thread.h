// The engine's render thread: draws frames through the host's OpenGL
// callbacks only (make current, draw into the host's framebuffer, present,
// clear current) and never touches the host's window itself. A frame is a
// clear to the application's colour, then the application's screen drawn
// from its UI state once that state is set (see ui_view.h), then a copy of
// each external texture that has a frame, at the top left. Frames are drawn when something
// changed and at least every kIdleFrameInterval, once the host has sent a
// non-empty window size.
#ifndef STANDIN_FLUTTER_ENGINE_RENDER_THREAD_H_
#define STANDIN_FLUTTER_ENGINE_RENDER_THREAD_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "canvas.h"
#include "flutter_engine_api.h"
#include "ui_view.h"

namespace standin {

class Transcript;

inline constexpr std::chrono::milliseconds kIdleFrameInterval{500};
// Size the engine asks for when it pulls an external texture frame.
inline constexpr size_t kTextureFrameSize = 128;
// Text size of the application's screen, in pixels.
inline constexpr int kUiFontPixels = 15;

class RenderThread {
 public:
  RenderThread(const FlutterOpenGLRendererConfig& gl, void* user_data, Transcript* transcript);
  ~RenderThread();

  void Start();
  // Joins the thread; no callback runs after it returns.
  void Stop();

  // Any thread.
  void SetSurfaceSize(size_t width, size_t height);
  void SetClearColor(std::array<float, 4> rgba);
  std::array<float, 4> clear_color() const;
  void RequestFrame();
  void TextureRegistered(int64_t id);
  bool TextureUnregistered(int64_t id);
  bool TextureFrameAvailable(int64_t id);
  uint64_t frames_presented() const;
  // The application's screen; a change must be followed by RequestFrame.
  UiState& ui() { return ui_; }

 private:
  struct GlFunctions;
  struct Snapshot {
    size_t width, height;
    std::array<float, 4> color;
    std::map<int64_t, int> textures;  // id -> TextureState
  };
  void Loop();
  void DrawFrame(const Snapshot& s);
  void DrawUi(const Snapshot& s, unsigned fbo);
  bool LoadFunctions();
  void Note(const char* what);

  const FlutterOpenGLRendererConfig gl_;
  void* const user_data_;
  Transcript* const transcript_;
  std::unique_ptr<GlFunctions> fn_;   // render thread only
  bool make_current_failed_ = false;  // render thread only
  std::unique_ptr<Font> font_;        // render thread only
  UiState ui_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;              // GUARDED_BY(mu_)
  bool dirty_ = true;              // GUARDED_BY(mu_)
  size_t width_ = 0, height_ = 0;  // GUARDED_BY(mu_)
  std::array<float, 4> color_;     // GUARDED_BY(mu_)
  enum TextureState { kNoFrame, kNewFrame, kShown };
  std::map<int64_t, int> textures_;  // GUARDED_BY(mu_)
  uint64_t presented_ = 0;           // GUARDED_BY(mu_)
  std::thread thread_;
};

// Default clear colour: a clearly visible teal.
inline constexpr std::array<float, 4> kDefaultClearColor{0.05f, 0.55f, 0.60f, 1.0f};

}  // namespace standin

#endif
