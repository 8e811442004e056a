// A stand-in for the media-player library that records each call in order,
// for tests of the plugin's call sequences. Objects are numbered as made.
// Test controls: recording_vlc_take_log() (the calls since the last take,
// one per line), recording_vlc_fail(what) ("instance" or "player": creation
// yields nothing; "" for none) and recording_vlc_reset() (all of it, and the
// numbering starts again at 1).
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "plugins/audio_player/vlc_binding.h"

namespace {

// The plugin's own declarations, so calls through its pointers match exactly.
using lumora::plugins::audio_player::VlcInstance;
using lumora::plugins::audio_player::VlcMedia;
using lumora::plugins::audio_player::VlcMediaPlayer;

std::mutex mu;
std::string log_text;
std::string log_copy;
std::string fail_what;
intptr_t next_id = 1;

void Record(const std::string& line) {
  std::lock_guard<std::mutex> g(mu);
  log_text += line + "\n";
}

void* Make(const char* kind) {
  std::lock_guard<std::mutex> g(mu);
  if (fail_what == kind) {
    log_text += std::string("new ") + kind + " -> null\n";
    return nullptr;
  }
  const intptr_t id = next_id++;
  log_text += std::string("new ") + kind + " -> " + std::to_string(id) + "\n";
  return reinterpret_cast<void*>(id);
}

std::string Id(const void* p) { return std::to_string(reinterpret_cast<intptr_t>(p)); }

}  // namespace

extern "C" {

const char* recording_vlc_take_log() {
  std::lock_guard<std::mutex> g(mu);
  log_copy.swap(log_text);
  log_text.clear();
  return log_copy.c_str();
}

void recording_vlc_fail(const char* what) {
  std::lock_guard<std::mutex> g(mu);
  fail_what = what;
}

void recording_vlc_reset() {
  std::lock_guard<std::mutex> g(mu);
  log_text.clear();
  fail_what.clear();
  next_id = 1;
}

VlcInstance* libvlc_new(int argc, const char* const* argv) {
  std::string args;
  for (int i = 0; i < argc; ++i) args += std::string(i ? " " : "") + argv[i];
  Record("args " + args);
  return static_cast<VlcInstance*>(Make("instance"));
}
void libvlc_release(VlcInstance* p) { Record("release instance " + Id(p)); }
VlcMediaPlayer* libvlc_media_player_new(VlcInstance* instance) {
  Record("player on " + Id(instance));
  return static_cast<VlcMediaPlayer*>(Make("player"));
}
VlcMedia* libvlc_media_new_location(VlcInstance*, const char* mrl) {
  Record(std::string("location ") + mrl);
  return std::strcmp(mrl, "unparsable") == 0 ? nullptr : static_cast<VlcMedia*>(Make("media"));
}
void libvlc_media_player_set_media(VlcMediaPlayer* p, VlcMedia* m) {
  Record("set media " + Id(m) + " on " + Id(p));
}
void libvlc_media_release(VlcMedia* m) { Record("release media " + Id(m)); }
int libvlc_media_player_play(VlcMediaPlayer* p) {
  Record("play " + Id(p));
  return 0;
}
void libvlc_media_player_pause(VlcMediaPlayer* p) { Record("pause " + Id(p)); }
void libvlc_media_player_stop(VlcMediaPlayer* p) { Record("stop " + Id(p)); }
int libvlc_media_player_is_playing(VlcMediaPlayer*) { return 0; }
float libvlc_media_player_get_position(VlcMediaPlayer*) { return 0.999f; }
int64_t libvlc_media_player_get_length(VlcMediaPlayer*) { return 1234; }
void libvlc_media_player_release(VlcMediaPlayer* p) { Record("release player " + Id(p)); }

}  // extern "C"
