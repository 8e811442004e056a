// The binding to voicebridge.dll: the library is loaded by that bare name
// (program folder first) on the first call of any export, each export is
// looked up by name on its first call, and neither is ever unloaded.
//
// Threads: any thread, several at once. A failure throws
// VoiceBridgeUnavailable, which the plugin's handler guard catches.
#pragma once

#include <stdexcept>
#include <string>

#include "voicebridge/include/voicebridge.h"

namespace lumora::plugins::agora {

inline constexpr const char* kVoiceBridgeLibrary = "voicebridge.dll";

class VoiceBridgeUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The address of export `name`. Throws VoiceBridgeUnavailable when the
// library or the export cannot be found; the first failure to load the
// library prints one line naming it.
void* VoiceBridgeExport(const char* name);

template <typename Fn>
Fn VoiceBridgeFunction(const char* name) {
  return reinterpret_cast<Fn>(VoiceBridgeExport(name));
}

}  // namespace lumora::plugins::agora
