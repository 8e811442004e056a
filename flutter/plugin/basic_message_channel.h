#pragma once
// A channel of plain messages with an optional reply.

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "flutter/plugin/binary_messenger.h"
#include "flutter/plugin/codec_value.h"
#include "flutter/plugin/message_codec.h"

namespace deskhost::plugin {

class BasicMessageHandler {
 public:
  virtual ~BasicMessageHandler() = default;
  // Runs on the delivering thread.
  virtual Result<CodecValue> HandleMessage(const CodecValue& message) = 0;
};
using BasicMessageHandlerFunc = std::function<Result<CodecValue>(const CodecValue& message)>;

class BasicMessageChannel {
 public:
  // Registers with `messenger` under `name` at once. The channel may outlive
  // `messenger`: its sends then fail with "failed to send message".
  BasicMessageChannel(BinaryMessenger& messenger, std::string name,
                      std::shared_ptr<const MessageCodec> codec);
  // Drops the handler; later messages get no reply.
  ~BasicMessageChannel();
  BasicMessageChannel(const BasicMessageChannel&) = delete;
  BasicMessageChannel& operator=(const BasicMessageChannel&) = delete;

  const std::string& name() const;

  // Any thread.
  [[nodiscard]] Status Send(const CodecValue& message);
  // Any thread but the delivering one.
  [[nodiscard]] Result<CodecValue> SendWithReply(const CodecValue& message);

  // Sets the handler (empty clears it). Any thread; later messages see it.
  void SetMessageHandler(std::shared_ptr<BasicMessageHandler> handler);
  void SetMessageHandler(BasicMessageHandlerFunc handler);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace deskhost::plugin
