#include "plugins/agora/voicebridge_binding.h"

#include "host_services/lazy_library.h"

namespace lumora::plugins::agora {
namespace {

deskhost::host_services::LazyLibrary& library() {
  // Lives for the process, like the library it loads.
  static auto* lib = new deskhost::host_services::LazyLibrary(
      kVoiceBridgeLibrary,
      [](const std::string& text) { return "deskhost: voice rooms are unavailable: " + text; });
  return *lib;
}

}  // namespace

void* VoiceBridgeExport(const char* name) {
  auto symbol = library().Export(name);
  if (!symbol.ok()) throw VoiceBridgeUnavailable(symbol.error().Text());
  return *symbol;
}

}  // namespace lumora::plugins::agora
