// Sound files for tests: a 16-bit stereo PCM WAV of a 440 Hz tone.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

namespace lumora::plugins::audio_player::testing {

inline constexpr int kWavRate = 44100;
inline constexpr int kWavChannels = 2;

// The bytes of a WAV file lasting `millis`.
inline std::string MakeWav(int millis) {
  const uint32_t frames = static_cast<uint32_t>(int64_t{kWavRate} * millis / 1000);
  const uint32_t data_size = frames * kWavChannels * 2;
  std::string w;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&](uint16_t v) {
    w.push_back(static_cast<char>(v & 0xFF));
    w.push_back(static_cast<char>(v >> 8));
  };
  w += "RIFF";
  u32(36 + data_size);
  w += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(kWavChannels);
  u32(kWavRate);
  u32(kWavRate * kWavChannels * 2);
  u16(kWavChannels * 2);
  u16(16);
  w += "data";
  u32(data_size);
  for (uint32_t i = 0; i < frames; ++i) {
    const auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / kWavRate));
    for (int c = 0; c < kWavChannels; ++c) u16(static_cast<uint16_t>(s));
  }
  return w;
}

}  // namespace lumora::plugins::audio_player::testing
