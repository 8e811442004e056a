/*
 * Answers an application's method calls on one channel by driving at most one libvlc player at a
 * time. InitPlugin loads the library and registers a handler for each method name; "open" builds a
 * fresh instance and player, and the other methods act on whatever is current. Each handler looks
 * up the exports it needs first and then takes mutex_, which guards current_ for the length of the
 * libvlc calls. Exceptions stop at the handler guards, which report them and reply with a
 * default-constructed value.
 */
#include "plugins/audio_player/audio_player_plugin.h"

#include <cmath>
#include <exception>
#include <stdexcept>

#include "base/console.h"
#include "base/crash_reporter.h"
#include "flutter/plugin/standard_codec.h"

namespace lumora::plugins::audio_player {

using deskhost::Error;
using deskhost::Result;
using deskhost::Status;
using deskhost::plugin::CodecValue;

namespace {

// Arguments of every new library instance.
constexpr const char* kInstanceArgs[] = {"--no-video", "--quiet"};
// Worked out from the array, so a new argument needs no second edit; with the two above it is 2.
constexpr int kInstanceArgCount = sizeof(kInstanceArgs) / sizeof(kInstanceArgs[0]);
// The library's "is playing" answer.
constexpr int kVlcPlaying = 1;

// The "path" text of "open"'s argument map; throws when the map or the
// entry is missing or of another kind.
std::string PathArgument(const CodecValue& args) {
  // The kind is checked before the lookup, since "open" may arrive with any value the codec can
  // carry, not just a map.
  if (!args.Is<deskhost::plugin::CodecMap>())
    throw std::invalid_argument("open: arguments are not a map");
  const CodecValue* path = args.Find("path");
  if (path == nullptr || !path->Is<std::string>()) {
    throw std::invalid_argument("open: \"path\" is missing or not a string");
  }
  return path->Get<std::string>();
}

}  // namespace

AudioPlayerPlugin::AudioPlayerPlugin(std::string library_name)
    : library_name_(std::move(library_name)) {}

// The channel has to go before mutex_ is taken: handlers lock the same mutex, so waiting for them
// while holding it would deadlock.
AudioPlayerPlugin::~AudioPlayerPlugin() {
  channel_.reset();  // waits for running handlers
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ != nullptr && vlc_ != nullptr) {
    try {
      ReleaseCurrentLocked();
    } catch (const VlcUnavailable&) {
      // Nothing was created without the library.
    }
  }
}

// A library that fails to load does not fail this call: one line is printed, the handlers are
// still registered and the status is Ok. Calls that need an export are then refused one by one
// when Require throws.
Status AudioPlayerPlugin::InitPlugin(deskhost::plugin::BinaryMessenger& messenger) {
  vlc_ = VlcBinding::Load(library_name_);
  if (vlc_->load_error().has_value()) {
    deskhost::PrintLine("deskhost: audio player disabled: " + vlc_->load_error()->Text());
  }
  channel_ = std::make_unique<deskhost::plugin::MethodChannel>(
      messenger, kChannelName, deskhost::plugin::StandardMethodCodec::Shared());
  // Registered apart from Serve because Open returns a Result and can answer with an error, while
  // the methods given to Serve return a plain value.
  channel_->SetMethodCallHandler("open", [this](const CodecValue& args) -> Result<CodecValue> {
    try {
      return Open(args);
    } catch (...) {
      deskhost::ReportException(std::current_exception());
      return CodecValue();
    }
  });
  Serve("close", &AudioPlayerPlugin::Close);
  Serve("play", &AudioPlayerPlugin::Play);
  // "resume" shares Play, so both names end in the same libvlc call.
  Serve("resume", &AudioPlayerPlugin::Play);
  Serve("stop", &AudioPlayerPlugin::Stop);
  Serve("pause", &AudioPlayerPlugin::Pause);
  Serve("getPosition", &AudioPlayerPlugin::GetPosition);
  Serve("getLength", &AudioPlayerPlugin::GetLength);
  Serve("isPlaying", &AudioPlayerPlugin::IsPlaying);
  return deskhost::Ok();
}

// Needs channel_ to be set already. The stored handler captures this, so the plugin must outlive
// its channel, which the destructor ensures by resetting the channel first.
void AudioPlayerPlugin::Serve(const char* method, Handler handler) {
  channel_->SetMethodCallHandler(method,
                                 [this, handler](const CodecValue& args) -> Result<CodecValue> {
                                   try {
                                     return (this->*handler)(args);
                                   } catch (...) {
                                     deskhost::ReportException(std::current_exception());
                                     return CodecValue();
                                   }
                                 });
}

// An empty path is answered with an Error, whereas a missing or non-string one throws and ends in
// the guard's default value. The exports are all bound before the old player is touched, so a
// missing one leaves that player current.
Result<CodecValue> AudioPlayerPlugin::Open(const CodecValue& args) {
  const std::string path = PathArgument(args);
  if (path.empty()) return Error("name is empty");
  auto vlc_new = vlc_->Require<vlc::New>("libvlc_new");
  auto player_new = vlc_->Require<vlc::PlayerNew>("libvlc_media_player_new");
  auto vlc_release = vlc_->Require<vlc::Release>("libvlc_release");
  auto media_new = vlc_->Require<vlc::MediaNewLocation>("libvlc_media_new_location");
  auto set_media = vlc_->Require<vlc::PlayerSetMedia>("libvlc_media_player_set_media");
  auto media_release = vlc_->Require<vlc::MediaRelease>("libvlc_media_release");

  std::lock_guard<std::mutex> lock(mutex_);
  // The old player goes before the new one exists, so a failed creation below leaves no player at
  // all rather than the previous one.
  ReleaseCurrentLocked();

  // Phase: a new instance and player; on failure nothing is left current.
  auto next = std::make_unique<Player>();
  next->instance = vlc_new(kInstanceArgCount, kInstanceArgs);
  if (next->instance != nullptr) next->player = player_new(next->instance);
  // Covers both failures, as player stays null when the instance could not be made; only an
  // instance that exists is released.
  if (next->player == nullptr) {
    if (next->instance != nullptr) vlc_release(next->instance);
    deskhost::PrintLine("vlc media player created failed");
    return CodecValue(false);
  }
  if (PacingRequested()) {
    next->pacing = std::make_unique<PacingOutput>();
    next->pacing->Attach(*vlc_, next->player);
  }

  // Phase: the media, if the location yields one; the player keeps its own
  // hold on it.
  if (VlcMedia* media = media_new(next->instance, path.c_str())) {
    set_media(next->player, media);
    media_release(media);
  }
  // Reached even when no media was made: the player then becomes current without any, and the
  // reply is still true.
  current_ = std::move(next);
  return CodecValue(true);
}

// The caller must hold mutex_. All three exports are looked up before the first call, so a throw
// leaves current_ whole instead of half released. The player is released before the instance it
// was created from.
void AudioPlayerPlugin::ReleaseCurrentLocked() {
  if (current_ == nullptr) return;
  auto stop = vlc_->Require<vlc::PlayerVoid>("libvlc_media_player_stop");
  auto player_release = vlc_->Require<vlc::PlayerVoid>("libvlc_media_player_release");
  auto vlc_release = vlc_->Require<vlc::Release>("libvlc_release");
  stop(current_->player);
  player_release(current_->player);
  vlc_release(current_->instance);
  current_.reset();  // the pacing output goes after its player
}

CodecValue AudioPlayerPlugin::Close(const CodecValue&) {
  // Bound first so a missing library is refused even without a player.
  vlc_->Require<vlc::PlayerVoid>("libvlc_media_player_stop");
  std::lock_guard<std::mutex> lock(mutex_);
  // Does nothing without a current player, so closing twice also replies true.
  ReleaseCurrentLocked();
  return CodecValue(true);
}

// The reply is true with or without a player, and the result of the libvlc call is not passed on.
CodecValue AudioPlayerPlugin::Play(const CodecValue&) {
  auto play = vlc_->Require<vlc::PlayerPlay>("libvlc_media_player_play");
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ != nullptr) play(current_->player);
  return CodecValue(true);
}

CodecValue AudioPlayerPlugin::Stop(const CodecValue&) {
  auto stop = vlc_->Require<vlc::PlayerVoid>("libvlc_media_player_stop");
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ != nullptr) stop(current_->player);
  return CodecValue(true);
}

CodecValue AudioPlayerPlugin::Pause(const CodecValue&) {
  auto pause = vlc_->Require<vlc::PlayerVoid>("libvlc_media_player_pause");
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ != nullptr) pause(current_->player);
  return CodecValue(true);
}

CodecValue AudioPlayerPlugin::GetPosition(const CodecValue&) {
  auto get_position = vlc_->Require<vlc::PlayerGetPosition>("libvlc_media_player_get_position");
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ == nullptr) return CodecValue(int32_t{0});
  return CodecValue(static_cast<int32_t>(std::trunc(get_position(current_->player))));
}

CodecValue AudioPlayerPlugin::GetLength(const CodecValue&) {
  auto get_length = vlc_->Require<vlc::PlayerGetLength>("libvlc_media_player_get_length");
  std::lock_guard<std::mutex> lock(mutex_);
  // Zero is sent as a 64-bit value here too, so the reply has the same integer type whether or not
  // a player is open.
  if (current_ == nullptr) return CodecValue(int64_t{0});
  return CodecValue(int64_t{get_length(current_->player)});
}

CodecValue AudioPlayerPlugin::IsPlaying(const CodecValue&) {
  auto is_playing = vlc_->Require<vlc::PlayerIsPlaying>("libvlc_media_player_is_playing");
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ == nullptr) return CodecValue(false);
  // Only an answer of exactly 1 counts as playing; any other number gives false.
  return CodecValue(is_playing(current_->player) == kVlcPlaying);
}

}  // namespace lumora::plugins::audio_player
