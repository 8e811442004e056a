#pragma once
// Accepts and ignores the framework's messages on "flutter/accessibility".

#include <memory>

#include "flutter/plugin/basic_message_channel.h"
#include "flutter/plugins.h"

namespace deskhost {

class AccessibilityPlugin final : public Plugin {
 public:
  // Opens the channel; its handler answers every message with null. Main
  // thread; the handler runs on the delivering (main) thread.
  Status InitPlugin(plugin::BinaryMessenger& messenger) override;

 private:
  std::unique_ptr<plugin::BasicMessageChannel> channel_;
};

}  // namespace deskhost
