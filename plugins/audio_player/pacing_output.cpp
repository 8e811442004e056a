/*
 * Replaces the library's audio output with callbacks that discard the samples and block for as
 * long as the sound would last. OnPlay counts frames against a start time and sleeps until they
 * are due; pausing shifts that start time, and a flush makes the next block begin a new schedule.
 */
#include "plugins/audio_player/pacing_output.h"

#include <cstdlib>
#include <cstring>
#include <ratio>
#include <thread>

namespace lumora::plugins::audio_player {
namespace {

// Format asked of the library: native-endian signed 16-bit stereo.
constexpr const char* kFormat = "S16N";
constexpr unsigned kRate = 44100;
constexpr unsigned kChannels = 2;
constexpr uint64_t kMicrosPerSecond = std::micro::den;

}  // namespace

bool PacingRequested() {
  const char* v = std::getenv(kPacingSetting);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void PacingOutput::Attach(const VlcBinding& vlc, VlcMediaPlayer* player) {
  // Both functions are looked up before either is called, so a missing one throws with the player
  // unchanged.
  auto set_callbacks = vlc.Require<vlc::AudioSetCallbacks>("libvlc_audio_set_callbacks");
  auto set_format = vlc.Require<vlc::AudioSetFormat>("libvlc_audio_set_format");
  set_callbacks(player, &OnPlay, &OnPause, &OnResume, &OnFlush, nullptr, this);
  set_format(player, kFormat, kRate, kChannels);
}

// Sleeps until the frames handed over so far would have been heard.
void PacingOutput::OnPlay(void* self, const void*, unsigned count, int64_t) {
  auto* out = static_cast<PacingOutput*>(self);
  Clock::time_point due;
  {
    std::lock_guard<std::mutex> lock(out->mutex_);
    if (!out->started_) {
      out->start_ = Clock::now();
      out->frames_ = 0;
      out->started_ = true;
    }
    out->frames_ += count;
    // Computed from the total, so rounding does not add up over blocks: 22050 frames are due
    // 500000 microseconds after the start.
    due = out->start_ + std::chrono::microseconds(out->frames_ * kMicrosPerSecond / kRate);
  }
  // Sleeps outside the lock, so a pause or flush is not held up.
  std::this_thread::sleep_until(due);
}

void PacingOutput::OnPause(void* self, int64_t) {
  auto* out = static_cast<PacingOutput*>(self);
  std::lock_guard<std::mutex> lock(out->mutex_);
  out->paused_ = true;
  out->paused_at_ = Clock::now();
}

// The time spent paused is not owed: the schedule moves by it.
void PacingOutput::OnResume(void* self, int64_t) {
  auto* out = static_cast<PacingOutput*>(self);
  std::lock_guard<std::mutex> lock(out->mutex_);
  if (out->paused_) out->start_ += Clock::now() - out->paused_at_;
  out->paused_ = false;
}

void PacingOutput::OnFlush(void* self, int64_t) {
  auto* out = static_cast<PacingOutput*>(self);
  std::lock_guard<std::mutex> lock(out->mutex_);
  out->started_ = false;
}

}  // namespace lumora::plugins::audio_player
