/*
 * Turns the messages of one channel into calls on a stream handler and sends the handler's events
 * back through sinks. HandleMessage decodes a call and Dispatch acts on it: "listen" installs a
 * new sink and runs OnListen on a task, "cancel" removes the sink and runs OnCancel on a task. At
 * most one sink is active, and each send checks this under the sink's own lock, so a replaced sink
 * falls silent. Lock order is a sink's mutex_ first, then the core's active_mutex.
 */
#include "flutter/plugin/event_channel.h"

#include "base/console.h"
#include "flutter/plugin/boundary.h"
#include "flutter/plugin/channel_binding.h"
#include "flutter/plugin/task_group.h"

namespace deskhost::plugin {

// Handler tasks hold the core by shared_ptr, sinks only by weak_ptr: a handler that stores its
// sink would otherwise form a cycle through `handler`.
struct EventChannel::Core : std::enable_shared_from_this<EventChannel::Core> {
  std::shared_ptr<MessengerLink> messenger;  // closed when the messenger ends
  std::string name;
  std::shared_ptr<const MethodCodec> codec;

  // Set by SetStreamHandler, read on the delivering thread.
  std::mutex handler_mutex;
  std::shared_ptr<StreamHandler> handler;  // GUARDED_BY(handler_mutex)

  // Written on the delivering thread, read by sinks on any thread.
  std::mutex active_mutex;
  // Points to the same object as active_sink_owner; both change together in SwapActiveSink. The
  // owner keeps the address from being reused while IsActiveLocked compares against it.
  EventSink* active_sink = nullptr;              // GUARDED_BY(active_mutex)
  std::shared_ptr<EventSink> active_sink_owner;  // GUARDED_BY(active_mutex)

  // Owns the threads of OnListen and OnCancel.
  TaskGroup tasks;

  Status HandleMessage(std::span<const uint8_t> message, std::unique_ptr<ResponseSender> response);
  void Dispatch(const MethodCall& call, ResponseSender& response);
  // Runs a stream handler callback on a task, recovering from its panic.
  void SpawnGuarded(std::function<void()> work);
  // Makes `next` the active sink (nullptr: none) and returns the previous one
  // once none of its sends is in flight any more.
  std::shared_ptr<EventSink> SwapActiveSink(std::shared_ptr<EventSink> next);
  void Close();
};

std::shared_ptr<EventSink> EventChannel::Core::SwapActiveSink(std::shared_ptr<EventSink> next) {
  std::shared_ptr<EventSink> previous;
  {
    std::lock_guard<std::mutex> lock(active_mutex);
    previous = std::move(active_sink_owner);
    active_sink = next.get();
    active_sink_owner = std::move(next);
  }
  // A send that checked the old sink before the swap finishes first.
  if (previous) {
    // active_mutex must be released by now: a sending sink holds its mutex_ and then takes
    // active_mutex, so waiting with active_mutex held could deadlock. The caller must not hold the
    // previous sink's mutex_ either.
    std::lock_guard<std::mutex> wait(previous->mutex_);
  }
  return previous;
}

Status EventChannel::Core::HandleMessage(std::span<const uint8_t> message,
                                         std::unique_ptr<ResponseSender> response) {
  auto decoded = codec->DecodeMethodCall(message);
  // `response` is dropped unsent; the failure travels back in the returned status.
  if (!decoded.ok()) return decoded.error().Wrap("failed to decode incoming message");
  try {
    Dispatch(decoded.value(), *response);
  } catch (...) {
    RecoverFromException(
        std::current_exception(),
        "deskhost: recovered from panic while handling message for event channel '" + name + "': ");
  }
  return Ok();
}

void EventChannel::Core::Dispatch(const MethodCall& call, ResponseSender& response) {
  std::shared_ptr<StreamHandler> stream_handler;
  {
    std::lock_guard<std::mutex> lock(handler_mutex);
    // The copy keeps the handler alive if SetStreamHandler or Close drops it during this call.
    stream_handler = handler;
  }
  if (!stream_handler) {
    PrintLine("deskhost: no method handler registered for event channel '" + name + "'");
    response.Send({});
    return;
  }

  if (call.method == "listen") {
    // The reply goes out before any handler code runs, so a throwing OnCancel below cannot leave
    // the application without an answer.
    auto envelope = codec->EncodeSuccessEnvelope(CodecValue());
    if (envelope.ok()) {
      response.Send(std::move(envelope).value());
    } else {
      PrintLine("deskhost: failed to encode listen envelope for event channel '" + name +
                "', error: " + envelope.error().Text());
      response.Send({});
    }
    bool had_sink;
    {
      std::lock_guard<std::mutex> lock(active_mutex);
      had_sink = active_sink != nullptr;
    }
    // Called without active_mutex, which a send from inside OnCancel would need. The old sink is
    // still active here; if OnCancel throws, the swap is skipped and OnListen does not run.
    if (had_sink) stream_handler->OnCancel(CodecValue());
    auto sink = std::make_shared<EventSink>(weak_from_this(), name);
    // Must come before the task starts, or the first events sent from OnListen would be dropped as
    // coming from an inactive sink.
    SwapActiveSink(sink);
    auto arguments = std::make_shared<CodecValue>(call.arguments);
    SpawnGuarded([stream_handler, arguments, sink] { stream_handler->OnListen(*arguments, sink); });
    return;
  }

  if (call.method == "cancel") {
    // No send of the old sink is in flight after this, so none of its events can follow the cancel
    // reply. A sink that ran EndOfStream is still the active one, so cancelling it succeeds and
    // runs OnCancel.
    std::shared_ptr<EventSink> previous = SwapActiveSink(nullptr);
    if (!previous) {
      PrintLine("deskhost: No active stream to cancel onEventChannel '" + name + "'");
      auto envelope =
          codec->EncodeErrorEnvelope("error", "No active stream to cancel", CodecValue());
      response.Send(envelope.ok() ? std::move(envelope).value() : Bytes());
      return;
    }
    auto arguments = std::make_shared<CodecValue>(call.arguments);
    SpawnGuarded([stream_handler, arguments] { stream_handler->OnCancel(*arguments); });
    auto envelope = codec->EncodeSuccessEnvelope(CodecValue());
    response.Send(envelope.ok() ? std::move(envelope).value() : Bytes());
    return;
  }

  PrintLine("deskhost: no StreamHandler handler registered for method '" + call.method +
            "' on EventChannel '" + name + "'");
  response.Send({});
}

void EventChannel::Core::SpawnGuarded(std::function<void()> work) {
  // `self` keeps the core, and with it `name`, alive until the task is done with it.
  tasks.Spawn([self = shared_from_this(), work = std::move(work)] {
    try {
      work();
    } catch (...) {
      RecoverFromException(std::current_exception(),
                           "deskhost: recovered from panic while handling message for event "
                           "channel '" +
                               self->name + "': ");
    }
  });
}

// Clears the handler first so that messages dispatched later find none, then silences the sink,
// then waits for running tasks. OnCancel is not called.
void EventChannel::Core::Close() {
  {
    std::lock_guard<std::mutex> lock(handler_mutex);
    handler.reset();
  }
  SwapActiveSink(nullptr);
  tasks.Close();
}

EventChannel::EventChannel(BinaryMessenger& messenger, std::string name,
                           std::shared_ptr<const MethodCodec> codec)
    : core_(std::make_shared<Core>()) {
  core_->messenger = messenger.link();
  core_->name = std::move(name);
  core_->codec = std::move(codec);
  // Has to come last: messages can arrive once the core is bound, and handling them reads the
  // fields set above.
  BindChannelCore(core_, WhenChannelGone::kReplyEmpty);
}

EventChannel::~EventChannel() { core_->Close(); }

const std::string& EventChannel::name() const { return core_->name; }

void EventChannel::SetStreamHandler(std::shared_ptr<StreamHandler> handler) {
  std::lock_guard<std::mutex> lock(core_->handler_mutex);
  core_->handler = std::move(handler);
}

void EventChannel::WaitForTasks() { core_->tasks.Wait(); }

// ------------------------------------------------------------------ EventSink

EventSink::EventSink(std::weak_ptr<EventChannel::Core> channel, std::string channel_name)
    : channel_(std::move(channel)), channel_name_(std::move(channel_name)) {}

bool EventSink::IsActiveLocked() {
  std::shared_ptr<EventChannel::Core> core = channel_.lock();
  if (!core) return false;
  std::lock_guard<std::mutex> lock(core->active_mutex);
  return core->active_sink == this;
}

bool EventSink::HasEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  return has_ended_;
}

void EventSink::Success(const CodecValue& event) {
  SendEnvelope(false, [&](const MethodCodec& codec) { return codec.EncodeSuccessEnvelope(event); });
}

void EventSink::Error(std::string_view code, std::string_view message, const CodecValue& details) {
  SendEnvelope(true, [&](const MethodCodec& codec) {
    return codec.EncodeErrorEnvelope(code, message, details);
  });
}

void EventSink::SendEnvelope(bool is_error,
                             const std::function<Result<Bytes>(const MethodCodec&)>& encode) {
  // Held through encoding and sending, which keeps one sink's messages in order and lets
  // SwapActiveSink wait for this send.
  std::lock_guard<std::mutex> lock(mutex_);
  if (has_ended_ || !IsActiveLocked()) return;
  std::shared_ptr<EventChannel::Core> core = channel_.lock();
  if (!core) return;
  auto envelope = encode(*core->codec);
  if (!envelope.ok()) {
    PrintLine(std::string("deskhost: failed to encode ") + (is_error ? "error" : "success") +
              " envelope for event channel '" + channel_name_ +
              "', error: " + envelope.error().Text());
    return;
  }
  Status sent = core->messenger->Send(channel_name_, envelope.value());
  if (!sent.ok()) {
    PrintLine(std::string("deskhost: failed to send ") + (is_error ? "Error" : "Success") +
              " message on event channel '" + channel_name_ + "', error: " + sent.error().Text());
  }
}

void EventSink::EndOfStream() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (has_ended_ || !IsActiveLocked()) return;
  std::shared_ptr<EventChannel::Core> core = channel_.lock();
  if (!core) return;
  // Set before the send, so the stream counts as ended even when the send fails.
  has_ended_ = true;
  Status sent = core->messenger->Send(channel_name_, {});
  if (!sent.ok()) {
    PrintLine("deskhost: failed to send EndOfStream message on event channel '" + channel_name_ +
              "', error: " + sent.error().Text());
  }
}

}  // namespace deskhost::plugin
