// A test-only audio output that consumes decoded sound at the pace a sound
// card would, so playback takes real time on a machine without one. Off in
// shipped behaviour; switched on by the environment setting kPacingSetting
// (see README.md).
//
// Threads: the callbacks run on the library's audio thread; the object must
// outlive the media player it is attached to.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "plugins/audio_player/vlc_binding.h"

namespace lumora::plugins::audio_player {

inline constexpr const char* kPacingSetting = "LUMORA_TEST_AUDIO_PACING";

// True when kPacingSetting is "1". Read on every call; any thread.
bool PacingRequested();

class PacingOutput {
 public:
  // Attaches the output to `player` (before it plays). Throws VlcUnavailable
  // when the library lacks the audio-callback functions.
  void Attach(const VlcBinding& vlc, VlcMediaPlayer* player);

 private:
  static void OnPlay(void* self, const void* samples, unsigned count, int64_t pts);
  static void OnPause(void* self, int64_t pts);
  static void OnResume(void* self, int64_t pts);
  static void OnFlush(void* self, int64_t pts);

  using Clock = std::chrono::steady_clock;
  std::mutex mutex_;  // guards the fields below; never held while sleeping
  Clock::time_point start_{};
  uint64_t frames_ = 0;
  bool started_ = false;
  Clock::time_point paused_at_{};
  bool paused_ = false;
};

}  // namespace lumora::plugins::audio_player
