// What the played application shows: its state as a JSON object, drawn as
// the screen a person would see. Keys (each optional):
//   user, status                      signed-in user, connection status text
//   conversations: [{name, unread}]   the conversation list
//   chat: {with, messages: [{from, text, time?}]}
//   voice: {room, speakers: [{name, volume 0..255}]}
//   audio: {state, position_ms, duration_ms}
//
// Thread safety: UiState is guarded by its own mutex (any thread); Paint
// runs on the caller's thread with the canvas and font it owns.
#ifndef STANDIN_FLUTTER_ENGINE_UI_VIEW_H_
#define STANDIN_FLUTTER_ENGINE_UI_VIEW_H_

#include <rapidjson/document.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "canvas.h"

namespace standin {

inline constexpr int kVolumeMax = 255;
// The layout's fixed places, top to bottom, in pixels of a 512 x 768 view.
inline constexpr int kHeaderBottom = 56;
inline constexpr int kRowHeight = 26;
inline constexpr int kVolumeBarLeft = 200;
inline constexpr int kVolumeBarWidth = 280;
inline constexpr int kVolumeBarHeight = 14;
// Colours a test can look for.
inline constexpr Rgba kUiBackground{0xF4, 0xF5, 0xF7, 0xFF};
inline constexpr Rgba kHeaderColor{0x1E, 0x3A, 0x5F, 0xFF};
inline constexpr Rgba kVolumeBarColor{0x2E, 0xB8, 0x6A, 0xFF};
inline constexpr Rgba kUnreadBadgeColor{0xD9, 0x3B, 0x3B, 0xFF};

class UiState {
 public:
  // Replaces each top-level key of `patch` (an object; null removes the key).
  // False when `patch` is not an object.
  bool Merge(const rapidjson::Value& patch);
  // The whole state as compact JSON.
  std::string Json() const;
  bool empty() const;
  // Changes with every Merge, so a renderer can tell it must draw again.
  uint64_t version() const;

 private:
  mutable std::mutex mu_;
  rapidjson::Document doc_{rapidjson::kObjectType};  // GUARDED_BY(mu_)
  uint64_t version_ = 0;                             // GUARDED_BY(mu_)
};

// Draws `ui` (an object of the keys above) over the whole canvas. Returns
// where each section was drawn, for tests: the y of the first speaker's
// volume bar, or -1 when there is none.
struct PaintedPlaces {
  int first_volume_bar_y = -1;
  int first_unread_badge_y = -1;
};
PaintedPlaces PaintUi(const rapidjson::Value& ui, const Font& font, Canvas& canvas);

}  // namespace standin

#endif
