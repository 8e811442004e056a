/*
 * Matches replies to platform messages in both directions, using object addresses as opaque
 * handles. For host messages, a slot found by handle delivers at most one reply through the host's
 * callback. For engine messages, the sender waits on a shared PendingReply while the book keeps
 * the handle until the answer takes it out or shutdown aborts it.
 */
#include "messages.h"

namespace standin {

bool HostReplySlot::Deliver(const Bytes& reply) {
  int expected = kOpen;
  // Only the move from open to answered wins, so of two racing deliveries one calls back and the
  // other returns false.
  if (!state_.compare_exchange_strong(expected, kAnswered)) return false;
  callback_(reply.empty() ? nullptr : reply.data(), reply.size(), user_data_);
  return true;
}

void PendingReply::Fulfil(Bytes reply) {
  std::lock_guard<std::mutex> lock(mu_);
  reply_ = std::move(reply);
  cv_.notify_all();
}

void PendingReply::Abort() {
  std::lock_guard<std::mutex> lock(mu_);
  aborted_ = true;
  cv_.notify_all();
}

std::optional<Bytes> PendingReply::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate also covers a reply or abort that came before the wait, and spurious wake-ups. A
  // stored reply is returned even if an abort followed.
  cv_.wait_for(lock, timeout, [&] { return reply_.has_value() || aborted_; });
  return reply_;
}

FlutterPlatformMessageResponseHandle* MessageBook::CreateHostHandle(FlutterDataCallback callback,
                                                                    void* user_data) {
  auto slot = std::make_shared<HostReplySlot>(callback, user_data);
  // The slot's address doubles as the opaque handle value.
  auto* handle = reinterpret_cast<FlutterPlatformMessageResponseHandle*>(slot.get());
  std::lock_guard<std::mutex> lock(mu_);
  host_.emplace(handle, std::move(slot));
  return handle;
}

std::shared_ptr<HostReplySlot> MessageBook::FindHostHandle(
    const FlutterPlatformMessageResponseHandle* handle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = host_.find(handle);
  return it == host_.end() ? nullptr : it->second;
}

bool MessageBook::ReleaseHostHandle(FlutterPlatformMessageResponseHandle* handle) {
  std::shared_ptr<HostReplySlot> slot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = host_.find(handle);
    if (it == host_.end()) return false;
    slot = std::move(it->second);
    host_.erase(it);
  }
  // Someone may still hold this slot from FindHostHandle; marking it released makes their later
  // Deliver return false.
  slot->Release();
  return true;
}

MessageBook::Outgoing MessageBook::CreateEngineHandle(std::string channel, CodecKind codec) {
  auto h = std::make_unique<EngineHandle>();
  h->channel = std::move(channel);
  h->codec = codec;
  h->reply = std::make_shared<PendingReply>();
  Outgoing out{reinterpret_cast<const FlutterPlatformMessageResponseHandle*>(h.get()), h->reply};
  std::lock_guard<std::mutex> lock(mu_);
  if (aborted_) {
    // After shutdown nobody will answer; keep the handle so the host's
    // late answer is still matched, but wake the waiter at once.
    out.reply->Abort();
  }
  // Moving the unique_ptr leaves the object's address unchanged, so the handle already in out
  // stays a valid key.
  engine_.emplace(h.get(), std::move(h));
  return out;
}

std::optional<MessageBook::Answered> MessageBook::TakeEngineHandle(
    const FlutterPlatformMessageResponseHandle* handle) {
  std::unique_ptr<EngineHandle> h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = engine_.find(handle);
    if (it == engine_.end()) return std::nullopt;
    h = std::move(it->second);
    engine_.erase(it);
  }
  return Answered{std::move(h->channel), h->codec, std::move(h->reply)};
}

void MessageBook::AbortAll() {
  std::map<const void*, std::unique_ptr<EngineHandle>> engine;
  {
    std::lock_guard<std::mutex> lock(mu_);
    aborted_ = true;
    // Setting the flag and swapping under one lock leaves no gap: a concurrent CreateEngineHandle
    // either lands in this map or sees aborted_.
    engine.swap(engine_);
  }
  for (auto& [key, h] : engine) h->reply->Abort();
}

}  // namespace standin
