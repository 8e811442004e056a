// A sound file decoded for mixing: its duration and a level per 10 ms, from
// which the local speaker's volume is taken while the file plays. Pure; any
// thread.
#ifndef STANDIN_RTC_SDK_AUDIO_FILE_H_
#define STANDIN_RTC_SDK_AUDIO_FILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace standin {

inline constexpr int kLevelWindowMs = 10;

struct DecodedAudio {
  int64_t duration_ms = 0;
  std::vector<uint8_t> levels;  // peak 0..255 per kLevelWindowMs window

  // The level at `position_ms` (0 past the end).
  unsigned int LevelAt(int64_t position_ms) const;
};

// Decodes the whole file; nullopt with `error` set when it cannot be opened
// or decoded.
std::optional<DecodedAudio> DecodeAudioFile(const std::string& path, std::string& error);

}  // namespace standin

#endif  // STANDIN_RTC_SDK_AUDIO_FILE_H_
