// Feeds arbitrary standard-codec messages to the voice rooms' method
// channel, over the real voice bridge and the RTC stand-in the plugin's
// tests use. Each input runs on a new engine ("create" first) and ends
// with "destroy", so the next starts with none.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "flutter/plugin/testing/call_method.h"
#include "flutter/plugin/testing/fuzz_method_call.h"
#include "plugins/agora/agora_plugin.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumora::plugins::agora;
  deskhost::testing::InMemoryMessenger messenger;
  VoiceRoomPlugin plugin;
  if (!plugin.InitPlugin(messenger).ok()) __builtin_trap();
  using deskhost::plugin::CodecMap;
  using deskhost::plugin::CodecValue;
  using deskhost::plugin::MethodCall;
  // Most methods act on an engine.
  deskhost::testing::DeliverCall(messenger, kMethodChannel,
                                 MethodCall("create", CodecMap{{CodecValue("appId"), "fuzz"}}));
  deskhost::testing::DeliverFuzzedCall(messenger, kMethodChannel, data, size);
  deskhost::testing::DeliverCall(messenger, kMethodChannel, MethodCall("destroy", CodecValue()));
  if (!plugin.InitPlugin(deskhost::testing::ParkingMessenger()).ok()) __builtin_trap();
  return 0;
}
