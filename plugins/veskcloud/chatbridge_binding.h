// The binding to chatbridge.dll: the library is loaded by that bare name
// (program folder first) on the first call of any export, each export is
// looked up by name on its first call, and neither is ever unloaded.
//
// Threads: any thread, several at once. A failure throws
// ChatBridgeUnavailable, which the plugin's handler guard catches; the
// first failure to load the library prints one line naming it.
#pragma once

#include <stdexcept>

#include "chatbridge/include/chatbridge.h"
#include "host_services/lazy_library.h"

namespace lumora::plugins::veskcloud {

inline constexpr const char* kChatBridgeLibrary = "chatbridge.dll";

class ChatBridgeUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The library, for the process.
deskhost::host_services::LazyLibrary& ChatBridge();

// The export `name` as the function type the bridge's header declares.
template <typename Fn>
Fn* ChatBridgeFunction(const char* name) {
  return ChatBridge().FunctionOrThrow<Fn, ChatBridgeUnavailable>(name);
}

}  // namespace lumora::plugins::veskcloud
