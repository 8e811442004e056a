/*
 * Holds the application's state as one JSON object and paints a given state onto a canvas in one
 * pass from top to bottom. UiState guards its document and version with one mutex; PaintUi takes
 * no lock, so the caller must hand it a value that nobody changes meanwhile. A running y goes from
 * the header through conversations, chat, voice and audio, and a section that is missing or of the
 * wrong type takes no space, so the later ones move up. The small lookup helpers turn missing keys
 * into empty text, zero or null, which lets the painter read a partial state without checks of its
 * own.
 */
#include "ui_view.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>

namespace standin {
namespace {

constexpr Rgba kText{0x22, 0x22, 0x22, 0xFF};
constexpr Rgba kMuted{0x70, 0x75, 0x80, 0xFF};
constexpr Rgba kWhite{0xFF, 0xFF, 0xFF, 0xFF};
constexpr Rgba kOnline{0x3C, 0xD0, 0x70, 0xFF};
constexpr Rgba kOffline{0xA0, 0xA0, 0xA0, 0xFF};
constexpr Rgba kRule{0xD8, 0xDB, 0xE0, 0xFF};
constexpr Rgba kTrack{0xDD, 0xE1, 0xE6, 0xFF};
constexpr int kMargin = 12;
constexpr int kSectionGap = 10;
// These caps bound the height of the page: with a 15-pixel font and all lists full, the audio bar
// ends at y 672 of a 768-pixel view. Raising one pushes everything below it down.
constexpr int kMaxConversations = 6;
constexpr int kMaxMessages = 7;
constexpr int kMaxSpeakers = 5;
constexpr int kDotSize = 10;
constexpr int kBadgeWidth = 30;
constexpr int kMsPerSecond = 1000;
constexpr int kSecondsPerMinute = 60;

// A missing key, a non-object or a value such as true or null gives empty text; a whole number is
// turned into its digits, so a "time" of 5 is drawn as "5".
std::string text(const rapidjson::Value& v, const char* key) {
  if (!v.IsObject()) return "";
  auto it = v.FindMember(key);
  if (it == v.MemberEnd()) return "";
  if (it->value.IsString()) return it->value.GetString();
  if (it->value.IsNumber()) return std::to_string(it->value.GetInt64());
  return "";
}

// Zero also stands for "not there": a conversation without "unread" gets no badge, and audio
// without a duration gets an empty bar.
int64_t number(const rapidjson::Value& v, const char* key) {
  if (!v.IsObject()) return 0;
  auto it = v.FindMember(key);
  return it != v.MemberEnd() && it->value.IsNumber() ? it->value.GetInt64() : 0;
}

// The pointer looks into `v` itself, so it holds only while `v` is alive and unchanged.
const rapidjson::Value* member(const rapidjson::Value& v, const char* key) {
  if (!v.IsObject()) return nullptr;
  auto it = v.FindMember(key);
  return it == v.MemberEnd() ? nullptr : &it->value;
}

// Whole seconds, rounded down, with minutes that never roll over into hours: 125000 gives "2:05"
// and 3600000 gives "60:00". Negative times count as 0.
std::string clock(int64_t ms) {
  char buf[32];
  const int64_t s = std::max<int64_t>(ms, 0) / kMsPerSecond;
  std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / kSecondsPerMinute),
                static_cast<long long>(s % kSecondsPerMinute));
  return buf;
}

// A section title and a rule under it; returns the y below them.
int title(const Font& font, Canvas& c, int y, const std::string& words) {
  font.Draw(c, kMargin, y + font.pixel_size(), words, kMuted, c.width() - kMargin);
  // With a 15-pixel font the rule lies 21 pixels below the incoming y and the content starts at
  // 25, which leaves 3 clear pixels under the rule.
  c.Fill(kMargin, y + font.pixel_size() + 6, c.width() - 2 * kMargin, 1, kRule);
  return y + font.pixel_size() + 10;
}

}  // namespace

// The merge is shallow: a nested object in `patch` replaces the old one whole, so members it
// leaves out are lost. A refused patch leaves the version alone, while an empty object still
// raises it.
bool UiState::Merge(const rapidjson::Value& patch) {
  if (!patch.IsObject()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  auto& a = doc_.GetAllocator();
  for (const auto& m : patch.GetObject()) {
    // Erase keeps the other keys in their order (Remove would not).
    if (auto it = doc_.FindMember(m.name.GetString()); it != doc_.MemberEnd()) doc_.EraseMember(it);
    // The old value is already erased here, so skipping the insertion is what removes the key.
    if (m.value.IsNull()) continue;
    // Deep copies into the document's own allocator, since the patch may be gone after the call. A
    // replaced key moves to the end of the object.
    rapidjson::Value name(m.name, a);
    rapidjson::Value value(m.value, a);
    doc_.AddMember(name, value, a);
  }
  ++version_;
  return true;
}

std::string UiState::Json() const {
  std::lock_guard<std::mutex> lock(mu_);
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  doc_.Accept(w);
  return buf.GetString();
}

bool UiState::empty() const {
  std::lock_guard<std::mutex> lock(mu_);
  return doc_.MemberCount() == 0;
}

uint64_t UiState::version() const {
  std::lock_guard<std::mutex> lock(mu_);
  return version_;
}

PaintedPlaces PaintUi(const rapidjson::Value& ui, const Font& font, Canvas& c) {
  PaintedPlaces places;
  const int W = c.width();
  const int line = font.pixel_size() + 8;
  c.Fill(0, 0, W, c.height(), kUiBackground);

  // Header: who is signed in and whether the link is up.
  c.Fill(0, 0, W, kHeaderBottom, kHeaderColor);
  const std::string user = text(ui, "user");
  const std::string status = text(ui, "status");
  font.Draw(c, kMargin, 24, user.empty() ? "not signed in" : user, kWhite, W - kMargin);
  c.Fill(kMargin, 34, kDotSize, kDotSize, status == "connected" ? kOnline : kOffline);
  font.Draw(c, kMargin + kDotSize + 6, 44, status.empty() ? "offline" : status, kWhite,
            W - kMargin);
  int y = kHeaderBottom + kSectionGap;

  if (const auto* list = member(ui, "conversations"); list != nullptr && list->IsArray()) {
    y = title(font, c, y, "Conversations");
    int shown = 0;
    for (const auto& conv : list->GetArray()) {
      // The count is compared before it is raised, so six rows are drawn and the seventh entry
      // ends the loop.
      if (shown++ == kMaxConversations) break;
      // Names stop 8 pixels short of the badge column even in rows without a badge: at width 512
      // they end at 462 and the badge spans 470 to 500.
      font.Draw(c, kMargin, y + font.pixel_size() + 4, text(conv, "name"), kText,
                W - kMargin - kBadgeWidth - 8);
      const int64_t unread = number(conv, "unread");
      if (unread > 0) {
        const int bx = W - kMargin - kBadgeWidth;
        c.Fill(bx, y + 4, kBadgeWidth, kRowHeight - 8, kUnreadBadgeColor);
        if (places.first_unread_badge_y < 0) places.first_unread_badge_y = y + 4;
        const std::string n = std::to_string(unread);
        font.Draw(c, bx + (kBadgeWidth - font.Measure(n)) / 2, y + font.pixel_size() + 3, n, kWhite,
                  bx + kBadgeWidth);
      }
      y += kRowHeight;
    }
    y += kSectionGap;
  }

  if (const auto* chat = member(ui, "chat"); chat != nullptr && chat->IsObject()) {
    y = title(font, c, y, "Chat with " + text(*chat, "with"));
    if (const auto* msgs = member(*chat, "messages"); msgs != nullptr && msgs->IsArray()) {
      const auto all = msgs->GetArray();
      // Keeps the newest messages, taking the list as oldest first: of 10, indexes 3 to 9 are
      // drawn. The comparison comes first because the sizes are unsigned and a short list would
      // wrap around.
      const size_t first = all.Size() > kMaxMessages ? all.Size() - kMaxMessages : 0;
      for (size_t i = first; i < all.Size(); ++i) {
        const std::string time = text(all[i], "time");
        int x = kMargin;
        if (!time.empty()) x = font.Draw(c, x, y + font.pixel_size(), time + "  ", kMuted, W);
        // Draw returns the x where it stopped, so each piece of the line starts right after the
        // one before.
        x = font.Draw(c, x, y + font.pixel_size(), text(all[i], "from") + ": ", kHeaderColor, W);
        font.Draw(c, x, y + font.pixel_size(), text(all[i], "text"), kText, W - kMargin);
        y += line;
      }
    }
    y += kSectionGap;
  }

  if (const auto* voice = member(ui, "voice"); voice != nullptr && voice->IsObject()) {
    y = title(font, c, y, "Voice room " + text(*voice, "room"));
    if (const auto* sp = member(*voice, "speakers"); sp != nullptr && sp->IsArray()) {
      int shown = 0;
      for (const auto& s : sp->GetArray()) {
        if (shown++ == kMaxSpeakers) break;
        font.Draw(c, kMargin, y + font.pixel_size() + 2, text(s, "name"), kText,
                  kVolumeBarLeft - 8);
        // Clamped so that the bar cannot leave its track. A volume of 51 fills 51 * 280 / 255 = 56
        // pixels.
        const int64_t volume = std::clamp<int64_t>(number(s, "volume"), 0, kVolumeMax);
        const int by = y + (kRowHeight - kVolumeBarHeight) / 2;
        c.Fill(kVolumeBarLeft, by, kVolumeBarWidth, kVolumeBarHeight, kTrack);
        c.Fill(kVolumeBarLeft, by, static_cast<int>(volume * kVolumeBarWidth / kVolumeMax),
               kVolumeBarHeight, kVolumeBarColor);
        // Set for the first speaker even at volume 0, since the track is drawn anyway.
        if (places.first_volume_bar_y < 0) places.first_volume_bar_y = by;
        y += kRowHeight;
      }
    }
    y += kSectionGap;
  }

  if (const auto* audio = member(ui, "audio"); audio != nullptr && audio->IsObject()) {
    y = title(font, c, y, "Audio player");
    const int64_t pos = number(*audio, "position_ms"), dur = number(*audio, "duration_ms");
    font.Draw(c, kMargin, y + font.pixel_size(),
              text(*audio, "state") + "  " + clock(pos) + " / " + clock(dur), kText, W);
    y += line;
    c.Fill(kMargin, y, W - 2 * kMargin, 6, kTrack);
    // Guards the division. The position is clamped to the duration, so at width 512 a position of
    // 30000 in 120000 fills 122 of 488 pixels.
    if (dur > 0)
      c.Fill(kMargin, y,
             static_cast<int>(std::clamp<int64_t>(pos, 0, dur) * (W - 2 * kMargin) / dur), 6,
             kHeaderColor);
  }
  return places;
}

}  // namespace standin
