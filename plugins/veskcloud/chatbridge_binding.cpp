#include "plugins/veskcloud/chatbridge_binding.h"

namespace lumora::plugins::veskcloud {

deskhost::host_services::LazyLibrary& ChatBridge() {
  // Lives for the process, like the library it loads.
  static auto* lib = new deskhost::host_services::LazyLibrary(
      kChatBridgeLibrary,
      [](const std::string& text) {
        return std::string("deskhost: chat is unavailable: ") + kChatBridgeLibrary +
               " was not found: " + text;
      },
      deskhost::host_services::LazyLibrary::LoadErrorText::kNamed);
  return *lib;
}

}  // namespace lumora::plugins::veskcloud
