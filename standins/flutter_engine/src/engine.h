// One running engine: owns the task runner, the message book, the UI worker,
// the render thread, the application side and its control socket.
//
// Threads (all owned here, all stopped and joined by Shutdown):
//   platform thread - the host's; runs posted tasks in RunTask.
//   UI worker       - handles what the host sends (messages, answers).
//   render thread   - OpenGL callbacks.
//   control server  - accept thread plus one thread per connection.
//   scenario thread - plays flutter_assets/scenario.jsonl once.
#ifndef STANDIN_FLUTTER_ENGINE_ENGINE_H_
#define STANDIN_FLUTTER_ENGINE_ENGINE_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bytes.h"
#include "codecs.h"
#include "messages.h"
#include "records.h"
#include "render_thread.h"
#include "task_runner.h"
#include "transcript.h"
#include "worker.h"

namespace standin {

class AppSide;
class ControlServer;

// The control channel's address (control_address.h), and a file to which
// the address actually listened on is written once listening (the chosen
// port when the address asks for TCP port 0).
inline constexpr const char* kControlVariable = "LUMORA_ENGINE_CONTROL";
inline constexpr const char* kControlAddressFileVariable = "LUMORA_ENGINE_CONTROL_ADDRESS_FILE";

class Engine {
 public:
  // Platform thread: the caller of FlutterEngineRun.
  explicit Engine(StartConfig config);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Start();
  // Stops and joins every engine thread; no host callback runs after.
  void Shutdown();

  // Host calls, records already checked. The host makes them on its
  // platform thread except where "any thread" is said; none blocks on an
  // engine thread.
  FlutterEngineResult OnWindowMetrics(const FlutterWindowMetricsEvent& event);
  FlutterEngineResult OnPointerEvents(const FlutterPointerEvent* events, size_t count);
  // Any thread: copies the message and hands it to the UI worker.
  FlutterEngineResult OnPlatformMessage(const FlutterPlatformMessage& message);
  // Answers an engine-initiated message; each handle once.
  FlutterEngineResult OnPlatformMessageResponse(const FlutterPlatformMessageResponseHandle* handle,
                                                const uint8_t* data, size_t size);
  FlutterEngineResult CreateResponseHandle(FlutterDataCallback callback, void* user_data,
                                           FlutterPlatformMessageResponseHandle** out);
  FlutterEngineResult ReleaseResponseHandle(FlutterPlatformMessageResponseHandle* handle);
  // Runs the task's work on the calling thread.
  FlutterEngineResult RunTask(const FlutterTask& task) { return runner_.Run(task); }
  // Any thread.
  FlutterEngineResult RegisterTexture(int64_t id);
  FlutterEngineResult UnregisterTexture(int64_t id);
  FlutterEngineResult MarkTextureFrameAvailable(int64_t id);

  // Application side (engine threads).
  struct SendResult {
    std::string error;           // empty on success
    std::optional<Bytes> reply;  // set when a reply was awaited and came
  };
  // Delivers a message to the host on the platform thread; waits up to
  // `timeout` for the reply when `expect_reply`.
  SendResult SendToHost(const std::string& channel, CodecKind codec, Bytes message,
                        bool expect_reply, std::chrono::milliseconds timeout);
  // Posts the host's reply to one of its messages (platform thread, once).
  void ReplyToHost(std::shared_ptr<HostReplySlot> slot, Bytes reply, std::string channel);
  // Posts a task that only notes in the transcript when it ran.
  uint64_t PostMarkerTask(std::string tag, std::chrono::nanoseconds delay);

  Transcript& transcript() { return transcript_; }
  RenderThread& renderer() { return renderer_; }
  const StartConfig& config() const { return config_; }
  size_t pending_tasks() const { return runner_.pending(); }

 private:
  void Anomaly(const std::string& what);
  // Platform thread, at start: writes `address` where the variable says.
  void PublishControlAddress(const std::string& address);

  const StartConfig config_;
  const uint64_t start_ns_;
  Transcript transcript_;
  PlatformTaskRunner runner_;
  MessageBook book_;
  RenderThread renderer_;
  std::unique_ptr<AppSide> app_;
  std::unique_ptr<SerialWorker> ui_;
  std::unique_ptr<ControlServer> control_;
  std::thread scenario_;
  bool shut_down_ = false;  // platform thread only
};

}  // namespace standin

#endif
