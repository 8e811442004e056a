// The voice room plugin: method calls on "agora_rtc_engine" become calls of
// voicebridge's exports, and the engine's events come back as method calls
// on the same channel. "agora.message" is an event channel that sends
// nothing.
//
// InitPlugin runs once on the main thread; the methods run as tasks of their
// own, several at once; the event forwarders run on the RTC engine's threads
// and send from there. The channels live for the rest of the process.
#pragma once

#include <memory>

#include "flutter/plugin/binary_messenger.h"
#include "flutter/plugins.h"

namespace lumora::plugins::agora {

inline constexpr const char* kMethodChannel = "agora_rtc_engine";
inline constexpr const char* kEventChannel = "agora.message";
// Method name under which the active speaker reaches the application.
inline constexpr const char* kActiveSpeakerMethod = "onActiveSpeaker";

class VoiceRoomPlugin final : public deskhost::Plugin {
 public:
  // The channels stay for the rest of the process; once `messenger` has
  // ended, the events the forwarders send are dropped. A second call (a
  // test's fresh messenger) replaces the channels the forwarders send on.
  deskhost::Status InitPlugin(deskhost::plugin::BinaryMessenger& messenger) override;
};

}  // namespace lumora::plugins::agora
