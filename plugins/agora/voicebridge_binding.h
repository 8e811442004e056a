// The binding to voicebridge.dll: the library is loaded by that bare name
// (program folder first) on the first call of any export, each export is
// looked up by name on its first call, and neither is ever unloaded.
//
// Threads: any thread, several at once. A failure throws
// VoiceBridgeUnavailable, which the plugin's handler guard catches; the
// first failure to load the library prints one line naming it.
#pragma once

#include <stdexcept>
#include <type_traits>

#include "host_services/lazy_library.h"
#include "voicebridge/include/voicebridge.h"

namespace lumora::plugins::agora {

inline constexpr const char* kVoiceBridgeLibrary = "voicebridge.dll";

class VoiceBridgeUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The library, for the process.
deskhost::host_services::LazyLibrary& VoiceBridge();

// The export `name` as the function pointer type `Fn`.
template <typename Fn>
Fn VoiceBridgeFunction(const char* name) {
  return VoiceBridge().FunctionOrThrow<std::remove_pointer_t<Fn>, VoiceBridgeUnavailable>(name);
}

}  // namespace lumora::plugins::agora
