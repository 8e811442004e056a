// The media-player library, bound by name when the program starts. Our own
// declarations of the few entry points the plugin uses; the library's
// objects stay opaque.
//
// Threads: a VlcBinding is immutable after construction; any thread may
// call Require. The functions it returns are the library's, with its rules.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/error.h"
#include "host_services/library_loader.h"

namespace lumora::plugins::audio_player {

struct VlcInstance;     // libvlc_instance_t
struct VlcMediaPlayer;  // libvlc_media_player_t
struct VlcMedia;        // libvlc_media_t

namespace vlc {
using New = VlcInstance* (*)(int argc, const char* const* argv);
using Release = void (*)(VlcInstance*);
using PlayerNew = VlcMediaPlayer* (*)(VlcInstance*);
using MediaNewLocation = VlcMedia* (*)(VlcInstance*, const char* mrl);
using PlayerSetMedia = void (*)(VlcMediaPlayer*, VlcMedia*);
using MediaRelease = void (*)(VlcMedia*);
using PlayerPlay = int (*)(VlcMediaPlayer*);
using PlayerVoid = void (*)(VlcMediaPlayer*);  // pause, stop, release
using PlayerIsPlaying = int (*)(VlcMediaPlayer*);
using PlayerGetPosition = float (*)(VlcMediaPlayer*);
using PlayerGetLength = int64_t (*)(VlcMediaPlayer*);

// Audio callbacks (the pacing output for tests).
using AudioPlay = void (*)(void* data, const void* samples, unsigned count, int64_t pts);
using AudioAtTime = void (*)(void* data, int64_t pts);  // pause, resume, flush
using AudioDrain = void (*)(void* data);
using AudioSetCallbacks = void (*)(VlcMediaPlayer*, AudioPlay, AudioAtTime pause,
                                   AudioAtTime resume, AudioAtTime flush, AudioDrain drain,
                                   void* data);
using AudioSetFormat = void (*)(VlcMediaPlayer*, const char* format, unsigned rate,
                                unsigned channels);
}  // namespace vlc

// Thrown inside a handler when the library or one of its functions is
// missing; the handler's guard reports it.
class VlcUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class VlcBinding {
 public:
  // Loads `bare_name` through the host's library loader.
  static std::shared_ptr<const VlcBinding> Load(const std::string& bare_name);

  // The load error, when the library is missing.
  const std::optional<deskhost::Error>& load_error() const { return load_error_; }

  // The function `name`; throws VlcUnavailable when the library or the
  // function is missing.
  template <typename Fn>
  Fn Require(const char* name) const {
    if (library_ == nullptr) throw VlcUnavailable(load_error_->Text());
    deskhost::Result<Fn> fn = library_->Function<Fn>(name);
    if (!fn.ok()) throw VlcUnavailable(fn.error().Text());
    return *fn;
  }

 private:
  std::shared_ptr<deskhost::host_services::Library> library_;
  std::optional<deskhost::Error> load_error_;
};

}  // namespace lumora::plugins::audio_player
