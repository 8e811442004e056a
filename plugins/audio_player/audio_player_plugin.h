// The audio player plugin: one audio stream or file at a time, through the
// media-player library, on "ovra/lumora/audio_player".
//
// Threads: InitPlugin runs on the main thread before the main loop; every
// handler runs as a task of its own. mutex_ is held for every use of the
// current player, so "open" and "close" never release a player that another
// call is using. The plugin lives for the process.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "flutter/plugin/codec_value.h"
#include "flutter/plugin/method_channel.h"
#include "flutter/plugins.h"
#include "plugins/audio_player/pacing_output.h"
#include "plugins/audio_player/vlc_binding.h"

namespace lumora::plugins::audio_player {

inline constexpr const char* kChannelName = "ovra/lumora/audio_player";
inline constexpr const char* kLibraryName = "libvlc.dll";

class AudioPlayerPlugin : public deskhost::Plugin {
 public:
  // `library_name` is the bare name bound at start (tests name a missing one).
  explicit AudioPlayerPlugin(std::string library_name = kLibraryName);
  ~AudioPlayerPlugin() override;

  // Binds the library (a missing one is reported in one line and leaves
  // every later call refused) and serves the channel.
  deskhost::Status InitPlugin(deskhost::plugin::BinaryMessenger& messenger) override;

 private:
  // Each handler under the guard: an exception is reported to the crash-
  // report client and the call replies null.
  using Handler =
      deskhost::plugin::CodecValue (AudioPlayerPlugin::*)(const deskhost::plugin::CodecValue&);
  void Serve(const char* method, Handler handler);

  deskhost::Result<deskhost::plugin::CodecValue> Open(const deskhost::plugin::CodecValue& args);
  deskhost::plugin::CodecValue Close(const deskhost::plugin::CodecValue&);
  deskhost::plugin::CodecValue Play(const deskhost::plugin::CodecValue&);
  deskhost::plugin::CodecValue Stop(const deskhost::plugin::CodecValue&);
  deskhost::plugin::CodecValue Pause(const deskhost::plugin::CodecValue&);
  deskhost::plugin::CodecValue GetPosition(const deskhost::plugin::CodecValue&);
  deskhost::plugin::CodecValue GetLength(const deskhost::plugin::CodecValue&);
  deskhost::plugin::CodecValue IsPlaying(const deskhost::plugin::CodecValue&);

  // Stops and releases the current player, if any. REQUIRES: mutex_ held.
  void ReleaseCurrentLocked();

  struct Player {
    VlcInstance* instance = nullptr;
    VlcMediaPlayer* player = nullptr;
    std::unique_ptr<PacingOutput> pacing;  // tests only
  };

  const std::string library_name_;
  std::shared_ptr<const VlcBinding> vlc_;  // set by InitPlugin
  std::mutex mutex_;
  std::unique_ptr<Player> current_;  // guarded by mutex_
  std::unique_ptr<deskhost::plugin::MethodChannel> channel_;
};

}  // namespace lumora::plugins::audio_player
