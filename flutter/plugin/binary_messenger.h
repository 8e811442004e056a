#pragma once
// The byte-level link to the Flutter application that every channel is built
// on. The host's platform messenger implements it; tests use
// testing/in_memory_messenger.h.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

class MessengerLink;

class BinaryMessenger {
 public:
  BinaryMessenger();
  // Closes the link if the implementation has not (see CloseLink).
  virtual ~BinaryMessenger();

  // Sends a message that expects no reply. Any thread.
  [[nodiscard]] virtual Status Send(std::string_view channel, std::span<const uint8_t> message) = 0;

  // Sends a message and blocks until its reply arrives. Any thread except the
  // one that delivers messages (it would wait for itself).
  [[nodiscard]] virtual Result<std::vector<uint8_t>> SendWithReply(
      std::string_view channel, std::span<const uint8_t> message) = 0;

  // Installs the handler for `channel`, replacing any earlier one; an empty
  // function removes it. Any thread.
  virtual void SetChannelHandler(std::string_view channel, ChannelHandlerFunc handler) = 0;

  // What a channel keeps instead of a reference to this messenger: it may
  // outlive the messenger. Any thread.
  const std::shared_ptr<MessengerLink>& link() const { return link_; }

 protected:
  // Every implementation calls this first in its destructor, while its
  // members still live: it waits for sends in flight through the link and
  // turns later ones into "failed to send message". A SendWithReply still
  // waiting for its reply counts as in flight: release such waits first.
  // On the thread that ends the messenger; never from inside a send.
  void CloseLink();

 private:
  std::shared_ptr<MessengerLink> link_;
};

// The state a channel shares with its messenger. Library threads keep
// sending events for the life of the process while the messenger ends with
// the run; the messenger's end closes this, so a late send is the
// messenger's "failed to send message" error and never reaches freed memory.
//
// Threads: any. A send holds no lock while it runs; Close waits until no
// send is in flight and lets none start after it.
class MessengerLink {
 public:
  explicit MessengerLink(BinaryMessenger& messenger) : messenger_(&messenger) {}
  MessengerLink(const MessengerLink&) = delete;
  MessengerLink& operator=(const MessengerLink&) = delete;

  [[nodiscard]] Status Send(std::string_view channel, std::span<const uint8_t> message);
  [[nodiscard]] Result<std::vector<uint8_t>> SendWithReply(std::string_view channel,
                                                           std::span<const uint8_t> message);
  // Does nothing once closed.
  void SetChannelHandler(std::string_view channel, ChannelHandlerFunc handler);

  // Waits for sends in flight; every later call fails or does nothing.
  // Idempotent. Never from inside a send through this link.
  void Close();
  bool closed();

 private:
  class Use;
  // The messenger, counted as in use until Leave; null once closed.
  BinaryMessenger* Enter();
  void Leave();

  std::mutex mutex_;
  std::condition_variable idle_;
  BinaryMessenger* messenger_;  // GUARDED_BY(mutex_); null once closed
  int in_flight_ = 0;           // GUARDED_BY(mutex_)
};

}  // namespace deskhost::plugin
