#pragma once
// A BinaryMessenger that lives in memory, for tests. The test plays the
// Flutter application: Deliver() hands a message to the host's handler on the
// calling thread (which acts as the delivering thread) and returns a Reply to
// wait on; what the host sends is recorded and can be waited for.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "flutter/plugin/binary_messenger.h"

namespace deskhost::testing {

using plugin::BinaryMessenger;
using plugin::ChannelHandlerFunc;
using plugin::ResponseSender;

class InMemoryMessenger : public BinaryMessenger {
 public:
  // The outcome of one delivered message as the application would see it.
  class Reply {
   public:
    // Waits until the host replied or dropped its sender. True when either
    // happened within `limit`.
    bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // After Wait: the reply bytes, or nullopt when no reply was sent.
    std::optional<std::vector<uint8_t>> bytes();
    // Number of Send calls made on the sender (more than one is a fault).
    int send_count();

   private:
    friend class InMemoryMessenger;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    int sends_ = 0;
    std::optional<std::vector<uint8_t>> bytes_;
  };

  struct Delivery {
    bool had_handler = false;
    Status status;  // what the handler returned
    std::shared_ptr<Reply> reply;
  };

  struct Sent {
    std::string channel;
    std::vector<uint8_t> bytes;
  };

  InMemoryMessenger() = default;
  // Channels that outlive it find their sends failing from here on.
  ~InMemoryMessenger() override { CloseLink(); }

  // BinaryMessenger.
  Status Send(std::string_view channel, std::span<const uint8_t> message) override;
  Result<std::vector<uint8_t>> SendWithReply(std::string_view channel,
                                             std::span<const uint8_t> message) override;
  void SetChannelHandler(std::string_view channel, ChannelHandlerFunc handler) override;

  // Application side.
  Delivery Deliver(const std::string& channel, std::vector<uint8_t> message);
  bool HasHandler(const std::string& channel);
  std::vector<Sent> sent();
  // Waits until at least `n` messages were sent by the host.
  bool WaitForSent(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // How the application answers SendWithReply on `channel`.
  void SetAppReplier(const std::string& channel,
                     std::function<std::vector<uint8_t>(std::span<const uint8_t>)> replier);
  // While set, Send and SendWithReply fail with "failed to send message".
  void SetFailSends(bool fail);

 private:
  std::mutex mutex_;
  std::condition_variable sent_cv_;
  std::map<std::string, ChannelHandlerFunc, std::less<>> handlers_;
  std::map<std::string, std::function<std::vector<uint8_t>(std::span<const uint8_t>)>, std::less<>>
      repliers_;
  std::vector<Sent> sent_;
  bool fail_sends_ = false;
};

}  // namespace deskhost::testing
