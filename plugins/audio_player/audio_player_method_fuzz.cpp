// Feeds arbitrary standard-codec messages to the audio player's method
// channel, over the recording library the plugin's sequence test uses
// (nothing is played).
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "flutter/plugin/testing/call_method.h"
#include "flutter/plugin/testing/fuzz_method_call.h"
#include "host_services/library_loader.h"
#include "plugins/audio_player/audio_player_plugin.h"

namespace {

constexpr const char* kRecordingLibrary = "recording_vlc.dll";
void (*reset_recording)() = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  auto lib = deskhost::host_services::Library::Load(kRecordingLibrary);
  if (!lib.ok()) __builtin_trap();
  reset_recording = *(*lib)->Function<void (*)()>("recording_vlc_reset");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumora::plugins::audio_player;
  reset_recording();
  deskhost::testing::InMemoryMessenger messenger;
  AudioPlayerPlugin plugin(kRecordingLibrary);
  if (!plugin.InitPlugin(messenger).ok()) __builtin_trap();
  // Most methods act on an open player.
  deskhost::testing::DeliverCall(
      messenger, kChannelName,
      deskhost::plugin::MethodCall(
          "open", deskhost::plugin::CodecMap{{deskhost::plugin::CodecValue("path"), "a.mp3"}}));
  deskhost::testing::DeliverFuzzedCall(messenger, kChannelName, data, size);
  if (!plugin.InitPlugin(deskhost::testing::ParkingMessenger()).ok()) __builtin_trap();
  return 0;
}
