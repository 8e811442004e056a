/*
 * Sends one of two fixed strings over a string-coded channel whenever the iconify callback fires.
 * InitPlugin has to run first because it creates the channel; until then callbacks are ignored,
 * and a failed send is only printed.
 */
#include "flutter/lifecycle_plugin.h"

#include <string>

#include "base/console.h"
#include "flutter/plugin/string_codec.h"

namespace deskhost {

Status LifecyclePlugin::InitPlugin(plugin::BinaryMessenger& messenger) {
  channel_ = std::make_unique<plugin::BasicMessageChannel>(messenger, "flutter/lifecycle",
                                                           plugin::StringCodec::Shared());
  return Ok();
}

void LifecyclePlugin::GlfwIconifyCallback(bool iconified) {
  if (!channel_) return;
  const std::string event = iconified ? "AppLifecycleState.paused" : "AppLifecycleState.resumed";
  Status sent = channel_->Send(plugin::CodecValue(event));
  if (!sent.ok()) {
    PrintLine("deskhost: Failed to send lifecycle event " + event + ": " + sent.error().Text());
  }
}

}  // namespace deskhost
