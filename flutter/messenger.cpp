#include "flutter/messenger.h"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/console.h"

namespace deskhost {

// ---- EngineBindingLink ----------------------------------------------------

embedder::Result EngineBindingLink::SendPlatformMessage(const embedder::PlatformMessage& message) {
  return engine_.SendPlatformMessage(message);
}

embedder::Result EngineBindingLink::SendPlatformMessageResponse(uint64_t handle,
                                                                const std::vector<uint8_t>& bytes) {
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

// ---- responseSender -------------------------------------------------------

// Handed to a handler with each message; may be used from any thread.
class messenger::responseSender : public plugin::ResponseSender {
 public:
  responseSender(messenger& owner, std::string channel, uint64_t handle)
      : owner_(owner), channel_(std::move(channel)), handle_(handle) {}

  void Send(std::vector<uint8_t> reply) override {
    if (handle_ == 0) return;  // the sender expects no reply
    owner_.queueReply(channel_, handle_, std::move(reply));
  }

 private:
  messenger& owner_;
  std::string channel_;
  uint64_t handle_;
};

// ---- messenger ------------------------------------------------------------

// One-slot hand-over from the reply callback (main thread) to the thread
// waiting in SendWithReply.
struct messenger::ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::vector<uint8_t>> bytes;  // guarded by mu
  bool cancelled = false;                     // guarded by mu
};

messenger::messenger(MessengerEngine& engine, std::function<void()> wake)
    : engine_(engine), engineTasker_(std::move(wake)) {}

messenger::~messenger() { Close(); }

void messenger::queueReply(const std::string& channel, uint64_t handle,
                           std::vector<uint8_t> bytes) {
  {
    std::lock_guard lock(repliesMu_);
    if (closed_) return;  // the engine is going away; the reply is dropped
  }
  // The reply reaches the engine on the main thread at the next draining of
  // engineTasker_, even when the handler runs on the main thread itself, and
  // Send returns at once. A posted hand-over does that without a thread per
  // reply; replies to different messages carry no order either way.
  (void)engineTasker_.Post([this, channel, handle, bytes = std::move(bytes)] {
    if (engine_.SendPlatformMessageResponse(handle, bytes) != embedder::kResultSuccess) {
      PrintLine("deskhost: failed sending response for message on channel " + channel);
    }
  });
}

void messenger::Close() {
  {
    std::lock_guard lock(repliesMu_);
    closed_ = true;
    for (const auto& slot : waiting_) {
      std::lock_guard slotLock(slot->mu);
      slot->cancelled = true;
      slot->cv.notify_all();
    }
  }
  engineTasker_.Close();  // drops replies not yet sent, releases waiters in Do
}

void messenger::SetChannelHandler(std::string_view channel, plugin::ChannelHandlerFunc handler) {
  std::unique_lock lock(channelsLock_);
  if (!handler) {
    auto it = channels_.find(channel);
    if (it != channels_.end()) channels_.erase(it);
    return;
  }
  channels_.insert_or_assign(std::string(channel), std::move(handler));
}

void messenger::handlePlatformMessage(const embedder::PlatformMessage& message) {
  plugin::ChannelHandlerFunc handler;
  {
    std::shared_lock lock(channelsLock_);
    auto it = channels_.find(message.Channel);
    if (it != channels_.end()) handler = it->second;
  }
  auto sender = std::make_unique<responseSender>(*this, message.Channel, message.ResponseHandle);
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

Status messenger::Send(std::string_view channel, std::span<const uint8_t> message) {
  embedder::PlatformMessage m;
  m.Channel = std::string(channel);
  m.Message.assign(message.begin(), message.end());
  m.ResponseHandle = 0;
  if (engine_.SendPlatformMessage(m) != embedder::kResultSuccess)
    return Error("failed to send message");
  return Ok();
}

Result<std::vector<uint8_t>> messenger::SendWithReply(std::string_view channel,
                                                      std::span<const uint8_t> message) {
  auto slot = std::make_shared<ReplySlot>();
  embedder::PlatformMessage m;
  m.Channel = std::string(channel);
  m.Message.assign(message.begin(), message.end());

  // The binding's response handles belong to the main thread.
  std::optional<Result<uint64_t>> handle;
  embedder::Result sent = embedder::kResultEngineClosed;  // until sent
  const bool ran = engineTasker_.Do([&] {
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
    std::lock_guard lock(repliesMu_);
    if (closed_) {
      slot->cancelled = true;
    } else {
      waiting_.push_back(slot);
    }
  }
  std::optional<std::vector<uint8_t>> reply;
  {
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->bytes.has_value() || slot->cancelled; });
    reply = std::move(slot->bytes);
  }
  {
    std::lock_guard lock(repliesMu_);
    std::erase(waiting_, slot);
  }
  const uint64_t used = m.ResponseHandle;
  (void)engineTasker_.Do([this, used] { engine_.ReleasePlatformMessageResponseHandle(used); });
  if (!reply) return Error("failed to send message");
  return std::move(*reply);
}

}  // namespace deskhost
