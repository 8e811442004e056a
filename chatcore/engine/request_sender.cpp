/*
 * Passes each request on to ConnectionChannel, viewing the payload string as raw bytes and handing
 * over ownership of the callback; ChannelSender keeps nothing between calls.
 */
#include "chatcore/engine/request_sender.h"

#include <utility>

#include "chatcore/protocol/connection_channel.h"

namespace VeskCloud {

void ChannelSender::Publish(const std::string& topic, const std::string& target, int qos,
                            const std::string& payload, std::unique_ptr<ICallback> callback) {
  // The explicit size carries the length, so zero bytes in the payload do not cut it short.
  ConnectionChannel::Publish(topic, target, qos, reinterpret_cast<const uint8_t*>(payload.data()),
                             payload.size(), std::move(callback));
}

void ChannelSender::Query(const std::string& topic, const std::string& target,
                          const std::string& payload, std::unique_ptr<ICallback> callback) {
  ConnectionChannel::Query(topic, target, reinterpret_cast<const uint8_t*>(payload.data()),
                           payload.size(), std::move(callback));
}

}  // namespace VeskCloud
