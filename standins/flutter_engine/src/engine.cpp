/*
 * Connects the host's calls, the application side and the engine's threads, and notes what passes
 * between them in the transcript. A host message goes through ui_ to app_. What the application
 * sends or answers goes back as a task on runner_, which the host runs on its platform thread.
 * Reply handles for both directions are kept in book_, where an answer finds its waiting sender.
 * Start builds the application side before the threads that call it, and Shutdown ends the waits
 * before it joins those threads.
 */
#include "engine.h"

#include <cstdio>
#include <cstdlib>

#include "app_side.h"
#include "control_server.h"
#include "os.h"

namespace standin {
namespace {
const char* PhaseName(int phase) {
  static const char* kNames[] = {"cancel", "up", "down", "move", "add", "remove", "hover"};
  // The range test keeps a phase outside the table from reading past it: 6 gives "hover", 7 gives
  // "unknown".
  return phase >= 0 && phase < 7 ? kNames[phase] : "unknown";
}
}  // namespace

// Members are built in the order the class declares them: start_ns_ comes before the transcript
// that takes it, and the transcript before the runner and renderer that keep its address. The
// constructing thread's id goes to the runner, so the engine has to be built on the platform
// thread.
Engine::Engine(StartConfig config)
    : config_(std::move(config)),
      start_ns_(FlutterEngineGetCurrentTime()),
      transcript_(start_ns_),
      runner_(config_.platform_runner, std::this_thread::get_id(), &transcript_),
      renderer_(config_.gl, config_.user_data, &transcript_) {}

Engine::~Engine() { Shutdown(); }

void Engine::Start() {
  rapidjson::Document d(rapidjson::kObjectType);
  auto& a = d.GetAllocator();
  rapidjson::Value argv(rapidjson::kArrayType);
  for (const auto& s : config_.argv) argv.PushBack(rapidjson::Value(s.c_str(), a), a);
  d.AddMember("argv", argv, a);
  d.AddMember("assets_path", rapidjson::Value(config_.assets_path.c_str(), a), a);
  d.AddMember("icu_data_path", rapidjson::Value(config_.icu_data_path.c_str(), a), a);
  d.AddMember("icu_data_found", os::IsReadableFile(config_.icu_data_path), a);
  transcript_.Append("start", std::move(d));

  // Both must exist before the control server and the scenario thread start, because those threads
  // call app_ at once and host messages are posted to ui_.
  app_ = std::make_unique<AppSide>(*this);
  ui_ = std::make_unique<SerialWorker>();
  renderer_.Start();

  // The resource context is the engine's to use off the render thread;
  // asking for it once at start is what the host sees of resource loading.
  // It is released again so no engine thread holds a host context when the
  // host destroys its windows.
  if (config_.gl.make_resource_current != nullptr) {
    ui_->Post([this] {
      const bool ok = config_.gl.make_resource_current(config_.user_data);
      if (ok) config_.gl.clear_current(config_.user_data);
      rapidjson::Document r(rapidjson::kObjectType);
      r.AddMember("ok", ok, r.GetAllocator());
      transcript_.Append("resource_context", std::move(r));
    });
  }

  const char* address = std::getenv(kControlVariable);
  // An unset and an empty variable mean the same: the engine runs without a control channel.
  if (address != nullptr && *address != '\0') {
    control_ = std::make_unique<ControlServer>(
        [this](std::string_view line) { return app_->Execute(line); });
    std::string error;
    // A refused address does not stop the engine. The failure is noted, and dropping control_ lets
    // Shutdown pass over it.
    if (!control_->Listen(address, &error)) {
      std::fprintf(stderr, "standin engine: control socket %s: %s\n", address, error.c_str());
      Anomaly("control socket: " + error);
      control_.reset();
    } else {
      PublishControlAddress(control_->bound().Text());
    }
  }
  const std::string scenario = config_.assets_path + "/scenario.jsonl";
  // The file is looked for once, here, so it must be in place before the engine starts. The thread
  // takes its own copy of the path because it outlives this call.
  if (os::IsReadableFile(scenario))
    scenario_ = std::thread([this, scenario] { app_->PlayScenario(scenario); });
}

// Called after Listen has succeeded, so the address holds the port in use and not the 0 that was
// asked for. A file that cannot be written is noted and the engine goes on.
void Engine::PublishControlAddress(const std::string& address) {
  const char* file = std::getenv(kControlAddressFileVariable);
  if (file == nullptr || *file == '\0') return;
  if (!os::WriteFileAtomically(file, address + "\n")) {
    std::fprintf(stderr, "standin engine: control address file %s: cannot write\n", file);
    Anomaly(std::string("control address file: cannot write ") + file);
  }
}

void Engine::Shutdown() {
  // The destructor calls this again after an explicit shutdown, and the second call must do
  // nothing.
  if (shut_down_) return;
  shut_down_ = true;
  // Wake everything that waits, then join in the order that keeps callers
  // of the host alive until the host's pointers are no longer used.
  transcript_.Stop();
  book_.AbortAll();
  if (app_) app_->Stop();
  // This joins connection threads that may be inside app_->Execute, so the waits there have to be
  // ended by the steps above. The pointer is null when no control address was given or listening
  // failed.
  if (control_) control_->Stop();
  if (scenario_.joinable()) scenario_.join();
  if (ui_) ui_->Stop();
  renderer_.Stop();
  runner_.Stop();
}

void Engine::Anomaly(const std::string& what) {
  rapidjson::Document d(rapidjson::kObjectType);
  d.AddMember("what", rapidjson::Value(what.c_str(), d.GetAllocator()), d.GetAllocator());
  transcript_.Append("anomaly", std::move(d));
}

FlutterEngineResult Engine::OnWindowMetrics(const FlutterWindowMetricsEvent& e) {
  rapidjson::Document d(rapidjson::kObjectType);
  auto& a = d.GetAllocator();
  d.AddMember("width", static_cast<uint64_t>(e.width), a)
      .AddMember("height", static_cast<uint64_t>(e.height), a);
  d.AddMember("pixel_ratio", e.pixel_ratio, a);
  transcript_.Append("metrics", std::move(d));
  renderer_.SetSurfaceSize(e.width, e.height);
  return kSuccess;
}

FlutterEngineResult Engine::OnPointerEvents(const FlutterPointerEvent* events, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const FlutterPointerEvent& e = events[i];
    rapidjson::Document d(rapidjson::kObjectType);
    auto& a = d.GetAllocator();
    d.AddMember("phase", static_cast<int>(e.phase), a)
        .AddMember("phase_name", rapidjson::StringRef(PhaseName(e.phase)), a);
    d.AddMember("x", e.x, a).AddMember("y", e.y, a);
    d.AddMember("timestamp", static_cast<uint64_t>(e.timestamp), a)
        .AddMember("buttons", e.buttons, a);
    d.AddMember("signal_kind", static_cast<int>(e.signal_kind), a);
    d.AddMember("scroll_delta_x", e.scroll_delta_x, a)
        .AddMember("scroll_delta_y", e.scroll_delta_y, a);
    d.AddMember("device", e.device, a).AddMember("device_kind", static_cast<int>(e.device_kind), a);
    transcript_.Append("pointer", std::move(d));
  }
  return kSuccess;
}

FlutterEngineResult Engine::OnPlatformMessage(const FlutterPlatformMessage& m) {
  std::shared_ptr<HostReplySlot> slot;
  if (m.response_handle != nullptr) {
    // A handle the book does not know is refused here, before anything is posted, so the host
    // learns of it from the return value.
    slot = book_.FindHostHandle(m.response_handle);
    if (!slot) return kInvalidArguments;
  }
  std::string channel = m.channel;
  // The host may reuse its buffers once this call returns, while the worker reads the message
  // later, hence the copies. A null message with size 0 gives an empty range.
  Bytes bytes(m.message, m.message + m.message_size);
  ui_->Post([this, channel = std::move(channel), bytes = std::move(bytes),
             slot = std::move(slot)]() mutable {
    app_->OnHostMessage(channel, std::move(bytes), std::move(slot));
  });
  return kSuccess;
}

FlutterEngineResult Engine::OnPlatformMessageResponse(
    const FlutterPlatformMessageResponseHandle* handle, const uint8_t* data, size_t size) {
  if (data == nullptr && size > 0) return kInvalidArguments;
  // Taking the handle out of the book is what limits it to one answer: a second response with the
  // same handle finds nothing and is noted as an anomaly.
  auto answered = book_.TakeEngineHandle(handle);
  if (!answered) {
    Anomaly("response for an unknown or already answered handle");
    return kInvalidArguments;
  }
  Bytes reply(data, data + size);
  rapidjson::Document d(rapidjson::kObjectType);
  auto& a = d.GetAllocator();
  d.AddMember("channel", rapidjson::Value(answered->channel.c_str(), a), a);
  d.AddMember("codec", rapidjson::StringRef(CodecName(answered->codec)), a);
  d.AddMember("reply", DecodeReply(answered->codec, reply, a), a);
  d.AddMember("size", static_cast<uint64_t>(reply.size()), a);
  transcript_.Append("reply", std::move(d));
  // Last, because it gives the bytes away and wakes the sender. By then the transcript has its
  // entry, so a caller that sees the reply can also find it there.
  answered->reply->Fulfil(std::move(reply));
  return kSuccess;
}

FlutterEngineResult Engine::CreateResponseHandle(FlutterDataCallback callback, void* user_data,
                                                 FlutterPlatformMessageResponseHandle** out) {
  if (callback == nullptr || out == nullptr) return kInvalidArguments;
  *out = book_.CreateHostHandle(callback, user_data);
  return kSuccess;
}

FlutterEngineResult Engine::ReleaseResponseHandle(FlutterPlatformMessageResponseHandle* handle) {
  return book_.ReleaseHostHandle(handle) ? kSuccess : kInvalidArguments;
}

FlutterEngineResult Engine::RegisterTexture(int64_t id) {
  if (id == 0) return kInvalidArguments;
  renderer_.TextureRegistered(id);
  rapidjson::Document d(rapidjson::kObjectType);
  d.AddMember("action", "register", d.GetAllocator()).AddMember("id", id, d.GetAllocator());
  transcript_.Append("texture", std::move(d));
  return kSuccess;
}

FlutterEngineResult Engine::UnregisterTexture(int64_t id) {
  // An id that is not registered is reported as an inconsistency and leaves no transcript entry.
  if (!renderer_.TextureUnregistered(id)) return kInternalInconsistency;
  rapidjson::Document d(rapidjson::kObjectType);
  d.AddMember("action", "unregister", d.GetAllocator()).AddMember("id", id, d.GetAllocator());
  transcript_.Append("texture", std::move(d));
  return kSuccess;
}

FlutterEngineResult Engine::MarkTextureFrameAvailable(int64_t id) {
  if (!renderer_.TextureFrameAvailable(id)) return kInternalInconsistency;
  rapidjson::Document d(rapidjson::kObjectType);
  d.AddMember("action", "frame_available", d.GetAllocator()).AddMember("id", id, d.GetAllocator());
  transcript_.Append("texture", std::move(d));
  return kSuccess;
}

// With expect_reply this blocks the calling engine thread until the host answers or the time runs
// out. It must not be called so on the platform thread: that thread has to run the posted task,
// and would wait for itself.
Engine::SendResult Engine::SendToHost(const std::string& channel, CodecKind codec, Bytes message,
                                      bool expect_reply, std::chrono::milliseconds timeout) {
  SendResult result;
  if (config_.platform_message_callback == nullptr) {
    result.error = "the host takes no platform messages";
    return result;
  }
  const FlutterPlatformMessageResponseHandle* handle = nullptr;
  std::shared_ptr<PendingReply> pending;
  if (expect_reply) {
    // The handle is made before the task is posted because the message carries it, and the host
    // may answer before Wait is reached.
    auto out = book_.CreateEngineHandle(channel, codec);
    handle = out.handle;
    pending = out.reply;
  }
  // The task owns the channel and message because, without a reply to wait for, SendToHost returns
  // before the host runs it. The record is built inside the task so that its pointers refer to
  // those captured copies.
  const uint64_t task = runner_.Post([this, channel, message = std::move(message), handle] {
    FlutterPlatformMessage m{kPlatformMessageSize, channel.c_str(),
                             message.empty() ? nullptr : message.data(), message.size(), handle};
    config_.platform_message_callback(&m, config_.user_data);
  });
  if (task == 0) {
    result.error = "engine shut down";
    return result;
  }
  if (!expect_reply) return result;
  result.reply = pending->Wait(timeout);
  if (!result.reply) result.error = "no reply within the time limit";
  return result;
}

void Engine::ReplyToHost(std::shared_ptr<HostReplySlot> slot, Bytes reply, std::string channel) {
  runner_.Post(
      [this, slot = std::move(slot), reply = std::move(reply), channel = std::move(channel)] {
        // Whether the handle can still be answered is decided here, when the task runs, and not
        // when it is posted. A release in between is therefore respected, and the reply is dropped
        // with a note.
        if (!slot->Deliver(reply))
          Anomaly("reply on " + channel + " dropped: handle released or already answered");
      });
}

uint64_t Engine::PostMarkerTask(std::string tag, std::chrono::nanoseconds delay) {
  const uint64_t target = FlutterEngineGetCurrentTime() + static_cast<uint64_t>(delay.count());
  return runner_.Post(
      [this, tag = std::move(tag), target] {
        const uint64_t now = FlutterEngineGetCurrentTime();
        rapidjson::Document d(rapidjson::kObjectType);
        auto& a = d.GetAllocator();
        d.AddMember("tag", rapidjson::Value(tag.c_str(), a), a);
        d.AddMember("target_ms", static_cast<double>(target - start_ns_) / 1e6, a);
        // Both times become doubles before the subtraction, since an unsigned difference would
        // wrap if the task ran early. A target of 400 ms that runs at 405 ms gives 5; one that
        // runs at 398 ms gives -2.
        d.AddMember("late_ms", (static_cast<double>(now) - static_cast<double>(target)) / 1e6, a);
        transcript_.Append("task", std::move(d));
      },
      delay);
}

}  // namespace standin
