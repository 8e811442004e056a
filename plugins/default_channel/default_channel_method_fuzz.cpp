// Feeds arbitrary standard-codec messages to the desktop services' method
// channel, with the fake interface list of the plugin's tests. Calls that
// would start a program or open a window are left out.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "flutter/plugin/testing/call_method.h"
#include "flutter/plugin/testing/fuzz_method_call.h"
#include "plugins/default_channel/default_channel_plugin.h"

namespace {

using deskhost::host_services::NetInterface;

deskhost::Result<std::vector<NetInterface>> FakeInterfaces() {
  return std::vector<NetInterface>{
      {"lo", true, {}},
      {"down0", false, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"veth0", true, {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}},
      {"eth0", true, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // "getFileMD5" reads any path it is given: standard input must not be one
  // that blocks.
  if (std::freopen("/dev/null", "r", stdin) == nullptr) return 0;
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumora::plugins::default_channel;
  deskhost::testing::InMemoryMessenger messenger;
  DefaultChannelPlugin plugin(FakeInterfaces);
  if (!plugin.InitPlugin(messenger).ok()) __builtin_trap();
  deskhost::testing::DeliverFuzzedCall(messenger, kChannelName, data, size,
                                       {"installEXE", "openWebview", "openQQLogin"});
  if (!plugin.InitPlugin(deskhost::testing::ParkingMessenger()).ok()) __builtin_trap();
  return 0;
}
