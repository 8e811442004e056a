#pragma once
// The byte-level link to the Flutter application that every channel is built
// on. The host's platform messenger implements it; tests use
// testing/in_memory_messenger.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deskhost::plugin {

// Replies to one incoming message. Send at most once; from any thread. A reply
// with no bytes tells the Flutter application the method is not implemented.
// Dropping the sender without Send sends no reply.
class ResponseSender {
 public:
  virtual ~ResponseSender() = default;
  virtual void Send(std::vector<uint8_t> reply) = 0;
};

// Handles one incoming message on the thread that delivers messages (the main
// thread). `message` is valid only during the call; the sender may be kept and
// used later from any thread. A returned error is printed by the messenger.
using ChannelHandlerFunc = std::function<Status(std::span<const uint8_t> message,
                                                std::unique_ptr<ResponseSender> response)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  // Sends a message that expects no reply. Any thread.
  [[nodiscard]] virtual Status Send(std::string_view channel, std::span<const uint8_t> message) = 0;

  // Sends a message and blocks until its reply arrives. Any thread except the
  // one that delivers messages (it would wait for itself).
  [[nodiscard]] virtual Result<std::vector<uint8_t>> SendWithReply(
      std::string_view channel, std::span<const uint8_t> message) = 0;

  // Installs the handler for `channel`, replacing any earlier one; an empty
  // function removes it. Any thread.
  virtual void SetChannelHandler(std::string_view channel, ChannelHandlerFunc handler) = 0;
};

}  // namespace deskhost::plugin
