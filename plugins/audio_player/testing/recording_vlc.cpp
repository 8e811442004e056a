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

namespace {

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

std::string Id(void* p) { return std::to_string(reinterpret_cast<intptr_t>(p)); }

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

void* libvlc_new(int argc, const char* const* argv) {
  std::string args;
  for (int i = 0; i < argc; ++i) args += std::string(i ? " " : "") + argv[i];
  Record("args " + args);
  return Make("instance");
}
void libvlc_release(void* p) { Record("release instance " + Id(p)); }
void* libvlc_media_player_new(void* instance) {
  Record("player on " + Id(instance));
  return Make("player");
}
void* libvlc_media_new_location(void*, const char* mrl) {
  Record(std::string("location ") + mrl);
  return std::strcmp(mrl, "unparsable") == 0 ? nullptr : Make("media");
}
void libvlc_media_player_set_media(void* p, void* m) {
  Record("set media " + Id(m) + " on " + Id(p));
}
void libvlc_media_release(void* m) { Record("release media " + Id(m)); }
int libvlc_media_player_play(void* p) {
  Record("play " + Id(p));
  return 0;
}
void libvlc_media_player_pause(void* p) { Record("pause " + Id(p)); }
void libvlc_media_player_stop(void* p) { Record("stop " + Id(p)); }
int libvlc_media_player_is_playing(void*) { return 0; }
float libvlc_media_player_get_position(void*) { return 0.999f; }
int64_t libvlc_media_player_get_length(void*) { return 1234; }
void libvlc_media_player_release(void* p) { Record("release player " + Id(p)); }

}  // extern "C"
