#pragma once
// The "flutter/navigation" channel, on which the host asks the Flutter
// application to push or pop a route. It answers nothing itself.

#include <memory>

#include "flutter/plugin/method_channel.h"
#include "flutter/plugins.h"

namespace deskhost {

class NavigationPlugin final : public Plugin {
 public:
  // Opens the channel, with no method handlers. Main thread.
  Status InitPlugin(plugin::BinaryMessenger& messenger) override;

  // The channel after InitPlugin, else nullptr. Calls on it: any thread.
  plugin::MethodChannel* channel() { return channel_.get(); }

 private:
  std::unique_ptr<plugin::MethodChannel> channel_;
};

}  // namespace deskhost
