/*
 * Builds the route channel over the given messenger with the shared JSON codec; another InitPlugin
 * replaces the earlier channel.
 */
#include "flutter/navigation_plugin.h"

#include "flutter/plugin/json_method_codec.h"

namespace deskhost {

Status NavigationPlugin::InitPlugin(plugin::BinaryMessenger& messenger) {
  channel_ = std::make_unique<plugin::MethodChannel>(messenger, "flutter/navigation",
                                                     plugin::JSONMethodCodec::Shared());
  return Ok();
}

}  // namespace deskhost
