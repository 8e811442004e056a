/*
 * Implements the binding's calls into the engine library by copying each C++ value into a zeroed C
 * record and passing it with the stored handle. Run stores that handle and Shutdown sets closed_,
 * after which the calls that need the engine return without reaching it. sync_ guards the handle
 * and the closed flag in Run, Shutdown, Engine, message sending and the texture calls. Replies
 * take a separate path: a ReplyCell is kept in reply_cells_ until the engine answers through
 * DeliverReply.
 */
#include "flutter/embedder/flutter_engine.h"

#include <cstdio>

#include "flutter/embedder/c_layer.h"
#include "flutter_engine_api.h"

namespace deskhost::embedder {
namespace {

::FlutterEngine Handle(void* engine) { return static_cast<::FlutterEngine>(engine); }

}  // namespace

FlutterEngine::~FlutterEngine() = default;

embedder::EngineResult FlutterEngine::Run(EngineCell* user_data,
                                          const std::vector<std::string>& vm_arguments) {
  const std::string assets = AssetsPath;  // NUL-terminated copies for the call
  const std::string icu = IcuDataPath;

  auto args = ZeroedRecord<FlutterProjectArgs>(192);
  args.assets_path = assets.c_str();
  args.icu_data_path = icu.c_str();

  // Declared in this scope so that the argument copies outlive the engine's start-up call.
  EngineCommandLine command_line(vm_arguments);

  ::FlutterEngine handle = nullptr;
  // The engine writes to a local handle and the lock is taken only to publish it, so callbacks
  // that need sync_ during start-up are not blocked by this call.
  const FlutterEngineResult result =
      runFlutter(user_data, &handle, &args, command_line.argv(), command_line.argc());
  {
    std::lock_guard<std::mutex> lock(sync_);
    engine_ = handle;
  }
  // A missing handle counts as failure whatever the result says: even a success code with a null
  // handle gives kResultInvalidArguments.
  if (handle == nullptr) return kResultInvalidArguments;
  return static_cast<embedder::EngineResult>(result);
}

embedder::EngineResult FlutterEngine::Shutdown() {
  std::lock_guard<std::mutex> lock(sync_);
  if (closed_) return kResultEngineClosed;
  // The flag is set before the engine call and stays set if that call fails, so a second Shutdown
  // gets kResultEngineClosed and never reaches the engine.
  closed_ = true;
  return static_cast<embedder::EngineResult>(FlutterEngineShutdown(Handle(engine_)));
}

embedder::EngineResult FlutterEngine::SendWindowMetricsEvent(const WindowMetricsEvent& event) {
  if (closed_) return kResultEngineClosed;
  auto record = ZeroedRecord<FlutterWindowMetricsEvent>(32);
  record.width = static_cast<size_t>(event.Width);
  record.height = static_cast<size_t>(event.Height);
  record.pixel_ratio = event.PixelRatio;
  return static_cast<embedder::EngineResult>(
      FlutterEngineSendWindowMetricsEvent(Handle(engine_), &record));
}

embedder::EngineResult FlutterEngine::SendPointerEvent(const PointerEvent& event) {
  if (closed_) return kResultEngineClosed;
  auto record = ZeroedRecord<FlutterPointerEvent>(80);
  record.phase = static_cast<FlutterPointerPhase>(event.Phase);
  record.timestamp = static_cast<size_t>(event.Timestamp);
  record.x = event.X;
  record.y = event.Y;
  // Every event is reported as device 0 of the mouse kind, so the engine sees a single pointer.
  record.device = 0;
  record.signal_kind = static_cast<FlutterPointerSignalKind>(event.SignalKind);
  record.scroll_delta_x = event.ScrollDeltaX;
  record.scroll_delta_y = event.ScrollDeltaY;
  record.device_kind = kFlutterPointerDeviceKindMouse;
  record.buttons = event.Buttons;
  // The last argument is the number of records; events are sent one at a time.
  return static_cast<embedder::EngineResult>(
      FlutterEngineSendPointerEvent(Handle(engine_), &record, 1));
}

embedder::EngineResult FlutterEngine::SendPlatformMessage(const PlatformMessage& message) {
  // The lock is held from the closed_ test to the end of the send, so Shutdown on another thread
  // cannot close the engine in between.
  std::lock_guard<std::mutex> lock(sync_);
  if (closed_) return kResultEngineClosed;
  const std::string channel = message.Channel;
  const std::vector<uint8_t> payload = message.Message;
  auto record = ZeroedRecord<FlutterPlatformMessage>(40);
  record.channel = channel.c_str();
  // An empty payload goes out as a null pointer with size 0; three bytes go out as their address
  // with size 3.
  record.message = payload.empty() ? nullptr : payload.data();
  record.message_size = payload.size();
  // A ResponseHandle of 0 becomes a null pointer, which tells the engine that no reply is wanted.
  record.response_handle =
      reinterpret_cast<const FlutterPlatformMessageResponseHandle*>(message.ResponseHandle);
  return static_cast<embedder::EngineResult>(
      FlutterEngineSendPlatformMessage(Handle(engine_), &record));
}

embedder::EngineResult FlutterEngine::SendPlatformMessageResponse(
    uint64_t response_handle, const std::vector<uint8_t>& data) {
  if (closed_) return kResultEngineClosed;
  const std::vector<uint8_t> copy = data;
  return static_cast<embedder::EngineResult>(FlutterEngineSendPlatformMessageResponse(
      Handle(engine_),
      reinterpret_cast<const FlutterPlatformMessageResponseHandle*>(response_handle),
      copy.empty() ? nullptr : copy.data(), copy.size()));
}

deskhost::Result<uint64_t> FlutterEngine::CreatePlatformMessageResponseHandle(ReplyFunc reply) {
  static const char kFailed[] = "failed to create a response handle";
  if (closed_) return Error(kFailed);
  auto cell = std::make_unique<ReplyCell>();
  cell->engine = this;
  cell->reply = std::move(reply);
  FlutterPlatformMessageResponseHandle* handle = nullptr;
  // On failure the cell is still owned by the local pointer, so returning frees it and nothing is
  // left in reply_cells_.
  if (createMessageResponseHandle(Handle(engine_), cell.get(), &handle) != kSuccess ||
      handle == nullptr) {
    return Error(kFailed);
  }
  // The map key is the address the engine holds as user data, which is how DeliverReply finds the
  // entry. Moving the unique_ptr into the map does not change that address.
  ReplyCell* key = cell.get();
  reply_cells_.emplace(key, std::move(cell));
  return reinterpret_cast<uint64_t>(handle);
}

// Gives back the engine's handle only. The matching ReplyCell stays in reply_cells_ until
// DeliverReply removes it.
void FlutterEngine::ReleasePlatformMessageResponseHandle(uint64_t response_handle) {
  if (closed_) return;
  const FlutterEngineResult r = FlutterPlatformMessageReleaseResponseHandle(
      Handle(engine_), reinterpret_cast<FlutterPlatformMessageResponseHandle*>(response_handle));
  if (r != kSuccess) {
    std::fputs("deskhost: failed to collect platform response message handle", stdout);
    // The message has no newline, so a line-buffered stdout would hold it back without the flush.
    std::fflush(stdout);
  }
}

void FlutterEngine::DeliverReply(ReplyCell* cell, std::vector<uint8_t> reply) {
  auto it = reply_cells_.find(cell);
  if (it == reply_cells_.end()) return;  // at most once
  // The function is moved out and its entry erased before the call, so the callback may itself ask
  // for a new response handle and change the map.
  ReplyFunc fn = std::move(it->second->reply);
  reply_cells_.erase(it);
  if (fn) fn(reply);
}

embedder::EngineResult FlutterEngine::RunTask(const Task& task) {
  if (closed_) return kResultEngineClosed;
  // Rebuilds the record that proxy_post_task_callback took apart, so the engine gets back the same
  // runner and task number.
  FlutterTask record{static_cast<FlutterTaskRunner>(task.runner), task.task};
  return static_cast<embedder::EngineResult>(FlutterEngineRunTask(Handle(engine_), &record));
}

embedder::EngineResult FlutterEngine::RegisterExternalTexture(int64_t texture_id) {
  // Held across the engine call, as in the other two texture calls, so that Shutdown waits for a
  // call in progress and later calls see closed_.
  std::lock_guard<std::mutex> lock(sync_);
  if (closed_) return kResultEngineClosed;
  return static_cast<embedder::EngineResult>(
      FlutterEngineRegisterExternalTexture(Handle(engine_), texture_id));
}

embedder::EngineResult FlutterEngine::UnregisterExternalTexture(int64_t texture_id) {
  std::lock_guard<std::mutex> lock(sync_);
  if (closed_) return kResultEngineClosed;
  return static_cast<embedder::EngineResult>(
      FlutterEngineUnregisterExternalTexture(Handle(engine_), texture_id));
}

embedder::EngineResult FlutterEngine::MarkExternalTextureFrameAvailable(int64_t texture_id) {
  std::lock_guard<std::mutex> lock(sync_);
  if (closed_) return kResultEngineClosed;
  return static_cast<embedder::EngineResult>(
      FlutterEngineMarkExternalTextureFrameAvailable(Handle(engine_), texture_id));
}

// Needs no engine handle, so it works before Run and after Shutdown. Its nanosecond clock is the
// one that posted tasks' target times refer to.
uint64_t FlutterEngine::CurrentTime() { return FlutterEngineGetCurrentTime(); }

// Shutdown does not clear the handle, so a non-null result does not mean that the engine is still
// running.
void* FlutterEngine::Engine() const {
  std::lock_guard<std::mutex> lock(sync_);
  return engine_;
}

}  // namespace deskhost::embedder
