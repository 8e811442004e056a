#pragma once
// Tells the Flutter application on "flutter/lifecycle" when the main window
// is iconified or restored.

#include <memory>

#include "flutter/plugin/basic_message_channel.h"
#include "flutter/plugins.h"

namespace deskhost {

class LifecyclePlugin final : public Plugin {
 public:
  // Opens the channel. Main thread.
  Status InitPlugin(plugin::BinaryMessenger& messenger) override;

  // The window's iconify callback: sends "AppLifecycleState.paused" when
  // iconified, "AppLifecycleState.resumed" when restored; no reply is
  // awaited. Main thread.
  void GlfwIconifyCallback(bool iconified);

 private:
  std::unique_ptr<plugin::BasicMessageChannel> channel_;  // main thread
};

}  // namespace deskhost
