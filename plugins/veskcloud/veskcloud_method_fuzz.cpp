// Feeds arbitrary standard-codec messages to the chat plugin's method
// channel, over the fake bridge the plugin's tests use; the fake's answers
// (result text, integers, flags) come from the input too.
//
// Input: [controls][method call]. Controls: bit 7 set means the next byte
// is a length and that many bytes follow as the text the bridge writes into
// every buffer; the low bits are the integer the bridge returns, bit 0 its
// flag.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "flutter/plugin/testing/call_method.h"
#include "flutter/plugin/testing/fuzz_method_call.h"
#include "plugins/veskcloud/testing/fake_chatbridge.h"
#include "plugins/veskcloud/veskcloud_plugin.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused calls print a console line each.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumora::plugins::veskcloud;
  if (size < 1) return 0;
  fake_chatbridge::Reset();
  const uint8_t controls = *data++;
  --size;
  if ((controls & 0x80) && size >= 1) {
    const size_t n = std::min<size_t>(data[0], size - 1);
    fake_chatbridge::SetResultBytes(std::string(reinterpret_cast<const char*>(data + 1), n));
    data += 1 + n;
    size -= 1 + n;
  }
  fake_chatbridge::SetIntResult(controls & 0x7f);
  fake_chatbridge::SetFlagResult(controls & 1);

  deskhost::testing::InMemoryMessenger messenger;
  VeskcloudPlugin plugin;
  if (!plugin.InitPlugin(messenger).ok()) __builtin_trap();
  // As the application starts: the bridge's callbacks are in place.
  deskhost::testing::DeliverCall(
      messenger, kChannel,
      deskhost::plugin::MethodCall(
          "init", deskhost::plugin::CodecMap{{deskhost::plugin::CodecValue("appKey"), "k1"}}));
  deskhost::testing::DeliverFuzzedCall(messenger, kChannel, data, size);
  // As a test's end: the plugin's channels move to a messenger that never
  // delivers, ending this one's tasks before it goes.
  if (!plugin.InitPlugin(deskhost::testing::ParkingMessenger()).ok()) __builtin_trap();
  return 0;
}
