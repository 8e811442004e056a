// Private to the channels: binds a channel's shared core to its name on the
// messenger. The messenger keeps the handler after the channel is gone
// (nothing unregisters), so it holds the core weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "flutter/plugin/binary_messenger.h"

namespace deskhost::plugin {

enum class WhenChannelGone {
  kReplyEmpty,  // "not implemented" frees the caller's reply handle
  kNoReply,     // a basic channel without a handler never replies
};

// `Core` has `messenger`, `name` and
// `Status HandleMessage(std::span<const uint8_t>, std::unique_ptr<ResponseSender>)`.
template <typename Core>
void BindChannelCore(const std::shared_ptr<Core>& core, WhenChannelGone gone) {
  std::weak_ptr<Core> weak = core;
  core->messenger->SetChannelHandler(
      core->name,
      [weak, gone](std::span<const uint8_t> message,
                   std::unique_ptr<ResponseSender> response) -> Status {
        std::shared_ptr<Core> live = weak.lock();
        if (!live) {
          if (gone == WhenChannelGone::kReplyEmpty) response->Send({});
          return Ok();
        }
        return live->HandleMessage(message, std::move(response));
      });
}

}  // namespace deskhost::plugin
