#include "flutter/messenger.h"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/console.h"

namespace deskhost {

// ---- EngineBindingLink ----------------------------------------------------

embedder::EngineResult EngineBindingLink::SendPlatformMessage(
    const embedder::PlatformMessage& message) {
  return engine_.SendPlatformMessage(message);
}

embedder::EngineResult EngineBindingLink::SendPlatformMessageResponse(
    uint64_t handle, const std::vector<uint8_t>& bytes) {
  return engine_.SendPlatformMessageResponse(handle, bytes);
}

Result<uint64_t> EngineBindingLink::CreatePlatformMessageResponseHandle(
    std::function<void(std::vector<uint8_t>)> reply) {
  return engine_.CreatePlatformMessageResponseHandle(
      [reply = std::move(reply)](const std::vector<uint8_t>& bytes) { reply(bytes); });
}

void EngineBindingLink::ReleasePlatformMessageResponseHandle(uint64_t handle) {
  engine_.ReleasePlatformMessageResponseHandle(handle);
}

// ---- ReplyPath ------------------------------------------------------------

// What a reply needs on its way to the engine. Owned jointly by the
// messenger and the response senders; Close (the messenger's, at the latest
// when it is destroyed) makes every later reply a no-op.
struct Messenger::ReplyPath {
  ReplyPath(MessengerEngine& e, std::function<void()> wake) : engine(e), tasker(std::move(wake)) {}

  // Queues the reply for the main thread unless the path is closed.
  void Queue(const std::string& channel, uint64_t handle, std::vector<uint8_t> bytes) {
    {
      std::lock_guard lock(mu);
      if (closed) return;  // the engine is going away; the reply is dropped
    }
    // The reply reaches the engine on the main thread at the next draining
    // of `tasker`, even when the handler runs on the main thread itself, and
    // Send returns at once. A posted hand-over does that without a thread
    // per reply; replies to different messages carry no order either way.
    // The task runs only before Close, while `engine` still lives.
    (void)tasker.Post([&engine = engine, channel, handle, bytes = std::move(bytes)] {
      if (engine.SendPlatformMessageResponse(handle, bytes) != embedder::kResultSuccess) {
        PrintLine("deskhost: failed sending response for message on channel " + channel);
      }
    });
  }

  void Close();

  MessengerEngine& engine;  // used only by tasks that run before Close
  internal::Tasker tasker;
  std::mutex mu;
  bool closed = false;  // guarded by mu
  // SendWithReply calls waiting for their reply; Close releases them.
  std::vector<std::shared_ptr<ReplySlot>> waiting;  // guarded by mu
};

// ---- EngineResponseSender -------------------------------------------------------

// Handed to a handler with each message; may be used from any thread, also
// after the messenger is gone (the reply is then dropped).
class Messenger::EngineResponseSender : public plugin::ResponseSender {
 public:
  EngineResponseSender(std::shared_ptr<ReplyPath> path, std::string channel, uint64_t handle)
      : path_(std::move(path)), channel_(std::move(channel)), handle_(handle) {}

  void Send(std::vector<uint8_t> reply) override {
    if (handle_ == 0) return;  // the sender expects no reply
    path_->Queue(channel_, handle_, std::move(reply));
  }

 private:
  std::shared_ptr<ReplyPath> path_;
  std::string channel_;
  uint64_t handle_;
};

// ---- messenger ------------------------------------------------------------

// One-slot hand-over from the reply callback (main thread) to the thread
// waiting in SendWithReply.
struct Messenger::ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::vector<uint8_t>> bytes;  // guarded by mu
  bool cancelled = false;                     // guarded by mu
};

void Messenger::ReplyPath::Close() {
  {
    std::lock_guard lock(mu);
    closed = true;
    for (const auto& slot : waiting) {
      std::lock_guard slotLock(slot->mu);
      slot->cancelled = true;
      slot->cv.notify_all();
    }
  }
  tasker.Close();  // drops replies not yet sent, releases waiters in Do
}

Messenger::Messenger(MessengerEngine& engine, std::function<void()> wake)
    : engine_(engine), replies_(std::make_shared<ReplyPath>(engine, std::move(wake))) {}

// Replies first: that releases SendWithReply calls still waiting, which the
// link then waits for along with every other send in flight.
Messenger::~Messenger() {
  Close();
  CloseLink();
}

internal::Tasker& Messenger::engine_tasker() { return replies_->tasker; }

void Messenger::Close() { replies_->Close(); }

void Messenger::SetChannelHandler(std::string_view channel, plugin::ChannelHandlerFunc handler) {
  std::unique_lock lock(channels_lock_);
  if (!handler) {
    auto it = channels_.find(channel);
    if (it != channels_.end()) channels_.erase(it);
    return;
  }
  channels_.insert_or_assign(std::string(channel), std::move(handler));
}

void Messenger::HandlePlatformMessage(const embedder::PlatformMessage& message) {
  plugin::ChannelHandlerFunc handler;
  {
    std::shared_lock lock(channels_lock_);
    auto it = channels_.find(message.Channel);
    if (it != channels_.end()) handler = it->second;
  }
  auto sender =
      std::make_unique<EngineResponseSender>(replies_, message.Channel, message.ResponseHandle);
  if (!handler) {
    PrintLine("deskhost: no handler found for channel " + message.Channel);
    // An empty reply reads as "not implemented" and frees the engine's handle.
    sender->Send({});
    return;
  }
  Status status = handler(std::span<const uint8_t>(message.Message), std::move(sender));
  if (!status.ok()) {
    PrintLine("deskhost: handling message on channel " + message.Channel +
              " failed: " + status.error().Text());
  }
}

Status Messenger::Send(std::string_view channel, std::span<const uint8_t> message) {
  embedder::PlatformMessage m;
  m.Channel = std::string(channel);
  m.Message.assign(message.begin(), message.end());
  m.ResponseHandle = 0;
  if (engine_.SendPlatformMessage(m) != embedder::kResultSuccess)
    return Error("failed to send message");
  return Ok();
}

Result<std::vector<uint8_t>> Messenger::SendWithReply(std::string_view channel,
                                                      std::span<const uint8_t> message) {
  auto slot = std::make_shared<ReplySlot>();
  embedder::PlatformMessage m;
  m.Channel = std::string(channel);
  m.Message.assign(message.begin(), message.end());

  // The binding's response handles belong to the main thread.
  std::optional<Result<uint64_t>> handle;
  embedder::EngineResult sent = embedder::kResultEngineClosed;  // until sent
  const bool ran = replies_->tasker.Do([&] {
    handle = engine_.CreatePlatformMessageResponseHandle([slot](std::vector<uint8_t> bytes) {
      std::lock_guard lock(slot->mu);
      slot->bytes = std::move(bytes);
      slot->cv.notify_all();
    });
    if (!handle->ok()) return;
    m.ResponseHandle = handle->value();
    sent = engine_.SendPlatformMessage(m);
    if (sent != embedder::kResultSuccess)
      engine_.ReleasePlatformMessageResponseHandle(m.ResponseHandle);
  });
  if (!ran) return Error("failed to send message");  // the run is over
  if (!handle->ok()) return Error("failed to create a response handle");
  if (sent != embedder::kResultSuccess) return Error("failed to send message");

  {
    std::lock_guard lock(replies_->mu);
    if (replies_->closed) {
      slot->cancelled = true;
    } else {
      replies_->waiting.push_back(slot);
    }
  }
  std::optional<std::vector<uint8_t>> reply;
  {
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->bytes.has_value() || slot->cancelled; });
    reply = std::move(slot->bytes);
  }
  {
    std::lock_guard lock(replies_->mu);
    std::erase(replies_->waiting, slot);
  }
  const uint64_t used = m.ResponseHandle;
  (void)replies_->tasker.Do([this, used] { engine_.ReleasePlatformMessageResponseHandle(used); });
  if (!reply) return Error("failed to send message");
  return std::move(*reply);
}

}  // namespace deskhost
