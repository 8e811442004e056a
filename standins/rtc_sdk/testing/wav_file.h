// Writes a test WAV file: a tone of `duration_ms` at `level` (0..1) of full
// scale, 16-bit mono. Returns false when the file cannot be written. Any thread.
#ifndef STANDIN_RTC_SDK_TESTING_WAV_FILE_H_
#define STANDIN_RTC_SDK_TESTING_WAV_FILE_H_

#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

namespace standin::testing {

inline bool WriteToneWav(const std::string& path, int duration_ms, double level = 0.5,
                         int sample_rate = 8000) {
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  const auto frames = static_cast<size_t>(static_cast<long>(sample_rate) * duration_ms / 1000);
  std::vector<double> samples(frames);
  constexpr double kToneHz = 440.0;
  constexpr double kTwoPi = 6.283185307179586;
  for (size_t i = 0; i < frames; ++i) {
    samples[i] = level * std::sin(kTwoPi * kToneHz * static_cast<double>(i) / sample_rate);
  }
  const bool ok = sf_writef_double(file, samples.data(), static_cast<sf_count_t>(frames)) ==
                  static_cast<sf_count_t>(frames);
  return sf_close(file) == 0 && ok;
}

}  // namespace standin::testing

#endif  // STANDIN_RTC_SDK_TESTING_WAV_FILE_H_
