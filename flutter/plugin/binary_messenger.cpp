#include "flutter/plugin/binary_messenger.h"

namespace deskhost::plugin {

namespace {
constexpr const char* kSendFailed = "failed to send message";
}  // namespace

BinaryMessenger::BinaryMessenger() : link_(std::make_shared<MessengerLink>(*this)) {}

// A backstop only: by now the implementation's members are gone, so a send
// still in flight here would already be a fault of that implementation.
BinaryMessenger::~BinaryMessenger() { CloseLink(); }

void BinaryMessenger::CloseLink() { link_->Close(); }

BinaryMessenger* MessengerLink::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (messenger_ != nullptr) ++in_flight_;
  return messenger_;
}

void MessengerLink::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--in_flight_ == 0) idle_.notify_all();
}

// Counts one use of the messenger for as long as it lives, also when the
// call throws.
class MessengerLink::Use {
 public:
  explicit Use(MessengerLink& link) : link_(link), messenger_(link.Enter()) {}
  ~Use() {
    if (messenger_ != nullptr) link_.Leave();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  BinaryMessenger* messenger() const { return messenger_; }

 private:
  MessengerLink& link_;
  BinaryMessenger* messenger_;
};

Status MessengerLink::Send(std::string_view channel, std::span<const uint8_t> message) {
  Use use(*this);
  if (use.messenger() == nullptr) return Error(kSendFailed);
  return use.messenger()->Send(channel, message);
}

Result<std::vector<uint8_t>> MessengerLink::SendWithReply(std::string_view channel,
                                                          std::span<const uint8_t> message) {
  Use use(*this);
  if (use.messenger() == nullptr) return Error(kSendFailed);
  return use.messenger()->SendWithReply(channel, message);
}

void MessengerLink::SetChannelHandler(std::string_view channel, ChannelHandlerFunc handler) {
  Use use(*this);
  if (use.messenger() != nullptr) use.messenger()->SetChannelHandler(channel, std::move(handler));
}

void MessengerLink::Close() {
  std::unique_lock<std::mutex> lock(mutex_);
  messenger_ = nullptr;
  idle_.wait(lock, [&] { return in_flight_ == 0; });
}

bool MessengerLink::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messenger_ == nullptr;
}

}  // namespace deskhost::plugin
