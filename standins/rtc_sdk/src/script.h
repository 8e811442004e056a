// Scripted events of the remote side: the schedule file named by
// LUMORA_RTC_SCHEDULE and the events tests inject. Plain values; parsing is
// pure and runs on any thread.
#ifndef STANDIN_RTC_SDK_SCRIPT_H_
#define STANDIN_RTC_SDK_SCRIPT_H_

#include <string>
#include <vector>

#include "rtc_engine.h"

namespace standin {

enum class ScriptKind {
  kUserJoined,     // "join": uid, volume (0..255, default 128)
  kUserLeft,       // "leave": uid, reason
  kUserMuted,      // "mute": uid, muted
  kVolume,         // "volume": speakers [[uid, volume, vad], ...], total
  kActiveSpeaker,  // "active_speaker": uid
  kInterrupted,    // "interrupted"
  kLost,           // "lost"
  kWarning,        // "warning": code, message
  kError,          // "error": code, message
};

struct ScriptEvent {
  ScriptKind kind = ScriptKind::kUserJoined;
  int at_ms = 0;  // after "join success" (schedule only)
  agora::rtc::uid_t uid = 0;
  unsigned int volume = 0;
  bool muted = false;
  int reason = 0;
  int code = 0;
  std::string message;
  std::vector<agora::rtc::AudioVolumeInfo> speakers;
  int total = 0;
  int repeat = 1;
};

// The default volume of a scripted remote user.
inline constexpr unsigned int kDefaultUserVolume = 128;

// Parses one event object or an array of them, or {"events": [...]}.
// Returns false with `error` set when the text is not of that form.
bool ParseScript(const std::string& json, std::vector<ScriptEvent>& events, std::string& error);

// The schedule named by the environment variable, if any. A file that cannot
// be read or parsed yields no events and a line on standard error.
std::vector<ScriptEvent> LoadScheduleFromEnvironment();

inline constexpr const char* kScheduleVariable = "LUMORA_RTC_SCHEDULE";

}  // namespace standin

#endif  // STANDIN_RTC_SDK_SCRIPT_H_
