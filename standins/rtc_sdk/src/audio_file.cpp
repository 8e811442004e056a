/*
 * Decodes a sound file through libsndfile, chunk by chunk, into its duration and one peak level
 * per 10 ms window; the samples themselves are dropped. LevelAt then answers by index, with no
 * file access.
 */
#include "audio_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

namespace standin {
namespace {

constexpr int kMsPerSecond = 1000;
constexpr float kLevelScale = 255.0f;
constexpr sf_count_t kChunkFrames = 4096;

}  // namespace

unsigned int DecodedAudio::LevelAt(int64_t position_ms) const {
  if (position_ms < 0) return 0;
  // Position 25 falls in window 2, which covers 20 to 29 ms.
  const auto index = static_cast<size_t>(position_ms / kLevelWindowMs);
  return index < levels.size() ? levels[index] : 0;
}

std::optional<DecodedAudio> DecodeAudioFile(const std::string& path, std::string& error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    error = sf_strerror(nullptr);
    return std::nullopt;
  }
  if (info.samplerate <= 0 || info.channels <= 0) {
    sf_close(file);
    error = "no audio in the file";
    return std::nullopt;
  }
  DecodedAudio audio;
  audio.duration_ms = info.frames * kMsPerSecond / info.samplerate;
  // At 44100 Hz this gives 441 frames; the floor of 1 matters at very low rates, where a window of
  // 0 frames would never close.
  const sf_count_t window_frames = std::max<sf_count_t>(
      1, static_cast<sf_count_t>(info.samplerate) * kLevelWindowMs / kMsPerSecond);
  std::vector<float> chunk(static_cast<size_t>(kChunkFrames * info.channels));
  float peak = 0.0f;
  sf_count_t in_window = 0;
  sf_count_t decoded = 0;
  for (;;) {
    const sf_count_t got = sf_readf_float(file, chunk.data(), kChunkFrames);
    if (got <= 0) break;
    decoded += got;
    for (sf_count_t f = 0; f < got; ++f) {
      for (int c = 0; c < info.channels; ++c) {
        peak = std::max(peak, std::fabs(chunk[static_cast<size_t>(f * info.channels + c)]));
      }
      // Peak and count carry over between chunks, since a window can straddle a chunk boundary.
      if (++in_window == window_frames) {
        audio.levels.push_back(static_cast<uint8_t>(std::min(1.0f, peak) * kLevelScale));
        peak = 0.0f;
        in_window = 0;
      }
    }
  }
  const int read_error = sf_error(file);
  sf_close(file);
  // A file that ends early fails too, even without a reported error.
  if (read_error != SF_ERR_NO_ERROR || decoded != info.frames) {
    error = "the file could not be decoded to its end";
    return std::nullopt;
  }
  if (in_window > 0) {
    audio.levels.push_back(static_cast<uint8_t>(std::min(1.0f, peak) * kLevelScale));
  }
  return audio;
}

}  // namespace standin
