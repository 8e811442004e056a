// Where commands send their requests: the live connection channel in the
// product, a recording fake in tests.
//
// Ownership: Publish and Query take the callback; the sender gives it its
// result once and then frees it (the channel's waiting entry holds it until
// then).
// Threads: Publish and Query on the command's thread; the callback's result
// may arrive on that thread (channel unavailable, QoS 0) or on the worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "chatcore/protocol/engine_hooks.h"

namespace VeskCloud {

class IRequestSender {
 public:
  virtual ~IRequestSender() = default;
  virtual void Publish(const std::string& topic, const std::string& target, int qos,
                       const std::string& payload, std::unique_ptr<ICallback> callback) = 0;
  virtual void Query(const std::string& topic, const std::string& target,
                     const std::string& payload, std::unique_ptr<ICallback> callback) = 0;
};

// Sends through the process's current ConnectionChannel.
class ChannelSender final : public IRequestSender {
 public:
  void Publish(const std::string& topic, const std::string& target, int qos,
               const std::string& payload, std::unique_ptr<ICallback> callback) override;
  void Query(const std::string& topic, const std::string& target, const std::string& payload,
             std::unique_ptr<ICallback> callback) override;
};

}  // namespace VeskCloud
