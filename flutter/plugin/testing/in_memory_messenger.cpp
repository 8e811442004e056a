/*
 * Plays both ends of a message link in memory. Messages from the host are recorded and, where a
 * reply is wanted, answered by a replier the test installed; messages to the host go to the
 * channel's handler on the calling thread, with a Sender that reports the answer, or its absence,
 * into a shared Reply. The messenger's mutex guards the handlers, repliers, record and failure
 * flag, while each Reply has its own. Handlers and repliers are copied under the lock and run
 * outside it, so they may call back into the messenger.
 */
#include "flutter/plugin/testing/in_memory_messenger.h"

namespace deskhost::testing {
namespace {

class Sender : public ResponseSender {
 public:
  // `finish` is passed in because Reply's fields are private and only InMemoryMessenger is its
  // friend.
  explicit Sender(
      std::shared_ptr<InMemoryMessenger::Reply> reply,
      std::function<void(InMemoryMessenger::Reply&, std::optional<std::vector<uint8_t>>)> finish)
      : reply_(std::move(reply)), finish_(std::move(finish)) {}
  // A sender dropped unused still completes the reply, with nullopt for the bytes, so Wait returns
  // true at once instead of running to its limit.
  ~Sender() override {
    if (!sent_) finish_(*reply_, std::nullopt);
  }
  void Send(std::vector<uint8_t> bytes) override {
    sent_ = true;
    finish_(*reply_, std::move(bytes));
  }

 private:
  // Shared with the Delivery, so a late answer has somewhere to go even after the test has let go
  // of its own reference.
  std::shared_ptr<InMemoryMessenger::Reply> reply_;
  std::function<void(InMemoryMessenger::Reply&, std::optional<std::vector<uint8_t>>)> finish_;
  bool sent_ = false;
};

}  // namespace

bool InMemoryMessenger::Reply::Wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return done_; });
}

std::optional<std::vector<uint8_t>> InMemoryMessenger::Reply::bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

int InMemoryMessenger::Reply::send_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sends_;
}

Status InMemoryMessenger::Send(std::string_view channel, std::span<const uint8_t> message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A refused message is not recorded, so it never counts towards WaitForSent.
  if (fail_sends_) return Error("failed to send message");
  sent_.push_back({std::string(channel), std::vector<uint8_t>(message.begin(), message.end())});
  sent_cv_.notify_all();
  return Ok();
}

Result<std::vector<uint8_t>> InMemoryMessenger::SendWithReply(std::string_view channel,
                                                              std::span<const uint8_t> message) {
  std::function<std::vector<uint8_t>(std::span<const uint8_t>)> replier;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fail_sends_) return Error("failed to send message");
    sent_.push_back({std::string(channel), std::vector<uint8_t>(message.begin(), message.end())});
    sent_cv_.notify_all();
    auto it = repliers_.find(channel);
    if (it != repliers_.end()) replier = it->second;
  }
  // No replier: the application does not implement it (empty reply).
  if (!replier) return std::vector<uint8_t>();
  // Runs on the sending thread without the lock; a replier that itself sends would otherwise
  // deadlock on mutex_.
  return replier(message);
}

void InMemoryMessenger::SetChannelHandler(std::string_view channel, ChannelHandlerFunc handler) {
  // Declared before the lock, hence destroyed after it is released: whatever the replaced handler
  // owns may call the messenger from its destructor.
  ChannelHandlerFunc old;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handlers_.find(channel);
  if (!handler) {
    if (it != handlers_.end()) {
      old = std::move(it->second);
      handlers_.erase(it);
    }
    return;
  }
  if (it != handlers_.end()) {
    old = std::move(it->second);
    it->second = std::move(handler);
  } else {
    handlers_.emplace(std::string(channel), std::move(handler));
  }
}

InMemoryMessenger::Delivery InMemoryMessenger::Deliver(const std::string& channel,
                                                       std::vector<uint8_t> message) {
  Delivery delivery;
  delivery.reply = std::make_shared<Reply>();
  ChannelHandlerFunc handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(channel);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    // Nobody serves the channel: the application gets an empty reply.
    std::lock_guard<std::mutex> lock(delivery.reply->mutex_);
    delivery.reply->done_ = true;
    delivery.reply->bytes_ = std::vector<uint8_t>();
    return delivery;
  }
  delivery.had_handler = true;
  auto finish = [](Reply& reply, std::optional<std::vector<uint8_t>> bytes) {
    std::lock_guard<std::mutex> lock(reply.mutex_);
    if (bytes) {
      ++reply.sends_;
      // The first answer stands: two Sends leave send_count at 2 and the bytes of the first.
      if (reply.sends_ == 1) reply.bytes_ = std::move(bytes);
    }
    reply.done_ = true;
    reply.cv_.notify_all();
  };
  delivery.status = handler(message, std::make_unique<Sender>(delivery.reply, finish));
  return delivery;
}

bool InMemoryMessenger::HasHandler(const std::string& channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  return handlers_.count(channel) != 0;
}

std::vector<InMemoryMessenger::Sent> InMemoryMessenger::sent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

// Counts messages on every channel since construction, including those sent before the call, as
// sent_ is never emptied.
bool InMemoryMessenger::WaitForSent(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return sent_cv_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
}

void InMemoryMessenger::SetAppReplier(
    const std::string& channel,
    std::function<std::vector<uint8_t>(std::span<const uint8_t>)> replier) {
  std::lock_guard<std::mutex> lock(mutex_);
  repliers_[channel] = std::move(replier);
}

void InMemoryMessenger::SetFailSends(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_sends_ = fail;
}

}  // namespace deskhost::testing
