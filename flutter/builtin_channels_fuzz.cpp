// Feeds arbitrary messages to the built-in channels that need no window:
// navigation (JSON method codec) and accessibility (standard message codec).
// Every message must be answered once, whatever it holds.
//
// Input: [channel][message]; the low bit of the first byte picks the channel.
#include <cstddef>
#include <cstdint>

#include "flutter/accessibility_plugin.h"
#include "flutter/navigation_plugin.h"
#include "flutter/plugin/testing/fuzz_method_call.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool navigation = (data[0] & 1) == 0;
  deskhost::testing::InMemoryMessenger messenger;
  deskhost::NavigationPlugin navigation_plugin;
  deskhost::AccessibilityPlugin accessibility_plugin;
  if (!navigation_plugin.InitPlugin(messenger).ok()) __builtin_trap();
  if (!accessibility_plugin.InitPlugin(messenger).ok()) __builtin_trap();
  deskhost::testing::DeliverFuzzedCall(
      messenger, navigation ? "flutter/navigation" : "flutter/accessibility", data + 1, size - 1);
  return 0;
}
