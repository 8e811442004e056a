#include "plugins/agora/voicebridge_binding.h"

namespace lumora::plugins::agora {

deskhost::host_services::LazyLibrary& VoiceBridge() {
  // Lives for the process, like the library it loads.
  static auto* lib = new deskhost::host_services::LazyLibrary(
      kVoiceBridgeLibrary,
      [](const std::string& text) { return "deskhost: voice rooms are unavailable: " + text; });
  return *lib;
}

}  // namespace lumora::plugins::agora
