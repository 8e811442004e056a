// The host's binding to the engine library: holds the engine handle, fills
// its start-up records, forwards host calls, and turns the engine's C
// callbacks into calls of the functions stored here.
//
// Threads: everything is called on the main thread (the engine's platform
// thread) except the calls that take `sync` — SendPlatformMessage, the three
// texture calls and Shutdown — which any thread may make. Callback fields are
// installed before Run and not changed after; the engine calls them on the
// threads noted beside each.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "flutter/internal/task_queue.h"

namespace deskhost::embedder {

// Engine result codes, and -1 for "the engine was already shut down".
using EngineResult = int32_t;
inline constexpr embedder::EngineResult kResultEngineClosed = -1;
inline constexpr embedder::EngineResult kResultSuccess = 0;
inline constexpr embedder::EngineResult kResultInvalidLibraryVersion = 1;
inline constexpr embedder::EngineResult kResultInvalidArguments = 2;
inline constexpr embedder::EngineResult kResultInternalInconsistency = 3;

// One engine task: its runner and number, as the engine posted it.
using Task = internal::EngineTask;

struct PlatformMessage {
  std::string Channel;
  std::vector<uint8_t> Message;
  uint64_t ResponseHandle = 0;  // 0: no reply expected

  bool ExpectsResponse() const { return ResponseHandle != 0; }
};

// The host's answer for one external texture frame.
struct FlutterOpenGLTexture {
  uint32_t Target = 0;
  uint32_t Name = 0;
  uint32_t Format = 0;
};

enum PointerPhase : int32_t {
  kPointerCancel = 0,
  kPointerUp = 1,
  kPointerDown = 2,
  kPointerMove = 3,
  kPointerAdd = 4,
  kPointerRemove = 5,
  kPointerHover = 6,
};

enum PointerSignalKind : int32_t {
  kPointerSignalNone = 0,
  kPointerSignalScroll = 1,
};

// Bit mask of pressed mouse buttons.
using PointerButtonMouse = int64_t;
inline constexpr PointerButtonMouse kPointerButtonMousePrimary = 1;
inline constexpr PointerButtonMouse kPointerButtonMouseSecondary = 2;
inline constexpr PointerButtonMouse kPointerButtonMouseMiddle = 4;

struct PointerEvent {
  PointerPhase Phase = kPointerCancel;
  int64_t Timestamp = 0;
  double X = 0;  // physical pixels
  double Y = 0;
  PointerSignalKind SignalKind = kPointerSignalNone;
  double ScrollDeltaX = 0;
  double ScrollDeltaY = 0;
  PointerButtonMouse Buttons = 0;
};

struct WindowMetricsEvent {
  int64_t Width = 0;  // physical pixels
  int64_t Height = 0;
  double PixelRatio = 0;
};

class FlutterEngine;

// The user data of every engine callback (and the main window's user
// pointer): finds the binding. Owned by the run loop; must outlive the
// engine.
struct EngineCell {
  FlutterEngine* engine = nullptr;
};

class FlutterEngine {
 public:
  using ReplyFunc = std::function<void(const std::vector<uint8_t>& reply)>;

  FlutterEngine() = default;
  ~FlutterEngine();
  FlutterEngine(const FlutterEngine&) = delete;
  FlutterEngine& operator=(const FlutterEngine&) = delete;

  // --- Callbacks, installed before Run. ---
  // Engine render and resource threads.
  std::function<bool()> GLMakeCurrent;
  std::function<bool()> GLClearCurrent;
  std::function<bool()> GLPresent;
  std::function<uint32_t()> GLFboCallback;
  std::function<bool()> GLMakeResourceCurrent;
  std::function<void*(const std::string& name)> GLProcResolver;
  // Engine render thread. nullopt: no texture for this frame.
  std::function<std::optional<FlutterOpenGLTexture>(int64_t texture_id, size_t width,
                                                    size_t height)>
      GLExternalTextureFrameCallback;
  // Any engine thread.
  std::function<bool()> TaskRunnerRunOnCurrentThread;
  std::function<void(Task task, uint64_t target_time_nanos)> TaskRunnerPostTask;
  // Platform (main) thread, inside RunTask.
  std::function<void(const PlatformMessage& message)> PlatformMessageCallback;

  std::string AssetsPath;
  std::string IcuDataPath;

  // Starts the engine with `user_data` handed to every callback and the
  // engine command line `vm_arguments` (the first is the empty placeholder).
  // Returns the engine's result, or 2 when the engine left no handle.
  // Main thread; `user_data->engine` must point at this binding.
  embedder::EngineResult Run(EngineCell* user_data, const std::vector<std::string>& vm_arguments);

  // Under sync: marks the binding closed and shuts the engine down. Later
  // sync calls, and a second Shutdown, answer -1. Any thread.
  embedder::EngineResult Shutdown();

  // Main thread.
  embedder::EngineResult SendWindowMetricsEvent(const WindowMetricsEvent& event);
  embedder::EngineResult SendPointerEvent(const PointerEvent& event);

  // Under sync; -1 once closed. The channel and payload are copied. Any thread.
  embedder::EngineResult SendPlatformMessage(const PlatformMessage& message);

  // Answers a message the engine delivered. Main thread.
  embedder::EngineResult SendPlatformMessageResponse(uint64_t response_handle,
                                                     const std::vector<uint8_t>& data);

  // A handle whose reply (on the main thread, at most once) goes to `reply`.
  // Main thread.
  deskhost::Result<uint64_t> CreatePlatformMessageResponseHandle(ReplyFunc reply);

  // Frees a handle; a failure prints a line and is otherwise ignored. A reply
  // already on its way is still delivered. Main thread.
  void ReleasePlatformMessageResponseHandle(uint64_t response_handle);

  // Runs one posted engine task. Main thread.
  embedder::EngineResult RunTask(const Task& task);

  // Under sync; -1 once closed. Any thread.
  embedder::EngineResult RegisterExternalTexture(int64_t texture_id);
  embedder::EngineResult UnregisterExternalTexture(int64_t texture_id);
  embedder::EngineResult MarkExternalTextureFrameAvailable(int64_t texture_id);

  // The engine's clock, in nanoseconds. Any thread.
  static uint64_t CurrentTime();

  // The engine handle; null before a successful Run. Any thread.
  void* Engine() const;

  // Called by the reply entry point with the engine's bytes; runs the
  // stored reply function once and forgets it. Main thread.
  struct ReplyCell;
  void DeliverReply(ReplyCell* cell, std::vector<uint8_t> reply);

 private:
  // Serialises the calls that other threads may make.
  mutable std::mutex sync_;
  void* engine_ = nullptr;  // written under sync_ by Run
  // Written under sync_; also read without it by the main-thread calls,
  // which must not reach a shut-down engine either.
  std::atomic<bool> closed_{false};

  // Reply functions awaiting their reply. Main thread only.
  std::unordered_map<ReplyCell*, std::unique_ptr<ReplyCell>> reply_cells_;
};

// What a response handle's reply finds: the binding and the function that
// takes the reply. Owned by the binding until the reply arrives.
struct FlutterEngine::ReplyCell {
  FlutterEngine* engine = nullptr;
  ReplyFunc reply;
};

}  // namespace deskhost::embedder
