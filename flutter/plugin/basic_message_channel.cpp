/*
 * Sends codec-encoded messages over a named channel and answers incoming ones through a
 * replaceable handler. The state sits in a shared Core, because the function registered with the
 * messenger reaches it through a weak pointer and a delivery may overlap the channel's end.
 * Outgoing calls encode, pass the bytes to the messenger link and, for a reply, decode what comes
 * back; incoming bytes go through Core::HandleMessage.
 */
#include "flutter/plugin/basic_message_channel.h"

#include <mutex>

#include "flutter/plugin/channel_binding.h"

namespace deskhost::plugin {

struct BasicMessageChannel::Core {
  std::shared_ptr<MessengerLink> messenger;  // closed when the messenger ends
  std::string name;
  std::shared_ptr<const MessageCodec> codec;

  std::mutex handler_mutex;
  BasicMessageHandlerFunc handler;  // GUARDED_BY(handler_mutex)

  Status HandleMessage(std::span<const uint8_t> message, std::unique_ptr<ResponseSender> response);
};

Status BasicMessageChannel::Core::HandleMessage(std::span<const uint8_t> message,
                                                std::unique_ptr<ResponseSender> response) {
  // The handler is copied under the lock and called outside it, so it may itself call
  // SetMessageHandler without deadlock. A call already past this copy finishes with the old
  // handler even after a replacement.
  BasicMessageHandlerFunc fn;
  {
    std::lock_guard<std::mutex> lock(handler_mutex);
    fn = handler;
  }
  // Without a handler the message is left alone: no decoding, no reply.
  if (!fn) return Ok();
  DESKHOST_ASSIGN_OR_WRAP(CodecValue value, codec->DecodeMessage(message),
                          "failed to decode incoming message");
  DESKHOST_ASSIGN_OR_WRAP(CodecValue reply, fn(value), "handler for incoming basic message failed");
  DESKHOST_ASSIGN_OR_WRAP(Bytes bytes, codec->EncodeMessage(reply),
                          "failed to encode outgoing reply");
  // Reached only when decoding, the handler and encoding have all succeeded; an earlier return
  // drops the sender unused.
  response->Send(std::move(bytes));
  return Ok();
}

BasicMessageChannel::BasicMessageChannel(BinaryMessenger& messenger, std::string name,
                                         std::shared_ptr<const MessageCodec> codec)
    : core_(std::make_shared<Core>()) {
  core_->messenger = messenger.link();
  core_->name = std::move(name);
  core_->codec = std::move(codec);
  // Binding comes last: it reads the link and the name, and a message may arrive as soon as the
  // channel is registered.
  BindChannelCore(core_, WhenChannelGone::kNoReply);
}

BasicMessageChannel::~BasicMessageChannel() { SetMessageHandler(BasicMessageHandlerFunc()); }

const std::string& BasicMessageChannel::name() const { return core_->name; }

Status BasicMessageChannel::Send(const CodecValue& message) {
  DESKHOST_ASSIGN_OR_WRAP(Bytes bytes, core_->codec->EncodeMessage(message),
                          "failed to encode outgoing message");
  DESKHOST_TRY_WRAP(core_->messenger->Send(core_->name, bytes), "failed to send outgoing message");
  return Ok();
}

Result<CodecValue> BasicMessageChannel::SendWithReply(const CodecValue& message) {
  DESKHOST_ASSIGN_OR_WRAP(Bytes bytes, core_->codec->EncodeMessage(message),
                          "failed to encode outgoing message");
  DESKHOST_ASSIGN_OR_WRAP(Bytes reply, core_->messenger->SendWithReply(core_->name, bytes),
                          "failed to send outgoing message");
  DESKHOST_ASSIGN_OR_WRAP(CodecValue value, core_->codec->DecodeMessage(reply),
                          "failed to decode incoming reply");
  return value;
}

void BasicMessageChannel::SetMessageHandler(std::shared_ptr<BasicMessageHandler> handler) {
  BasicMessageHandlerFunc fn;
  // The captured pointer keeps the handler object alive while it is installed or copied for a
  // running call. A null pointer leaves fn empty, which clears the handler.
  if (handler) fn = [handler](const CodecValue& m) { return handler->HandleMessage(m); };
  SetMessageHandler(std::move(fn));
}

void BasicMessageChannel::SetMessageHandler(BasicMessageHandlerFunc handler) {
  // Declared before the lock, so it is destroyed after the unlock: destructors run by the old
  // handler can then use this channel without deadlock.
  BasicMessageHandlerFunc old;
  std::lock_guard<std::mutex> lock(core_->handler_mutex);
  old.swap(core_->handler);
  core_->handler = std::move(handler);
}

}  // namespace deskhost::plugin
