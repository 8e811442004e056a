// The application's screen drawn on the CPU: text through FreeType, the
// sections where the state puts them, and the state's merge rules.
#include "ui_view.h"

#include <gtest/gtest.h>

#include "canvas.h"

namespace standin {
namespace {

constexpr int kW = 512, kH = 768;

// Gives null when the font cannot be loaded, so each test asserts on the result before using it.
std::unique_ptr<Font> LoadFont() { return Font::Load(STANDIN_FONT_PATH, 15); }

// Pixels of a rectangle that differ from `bg`.
int Inked(const Canvas& c, int x0, int y0, int x1, int y1, Rgba bg) {
  int n = 0;
  // The right and bottom bounds are excluded, so rectangles that share an edge count no pixel
  // twice.
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += c.At(x, y) == bg ? 0 : 1;
  return n;
}

// Parse errors are not reported here; a typing mistake in a test's JSON shows up as a failed
// expectation later on.
rapidjson::Document Parse(const char* json) {
  rapidjson::Document d;
  d.Parse(json);
  return d;
}

TEST(Utf8, CodePointsAndMalformedSequences) {
  struct Case {
    std::string text;
    std::u32string expected;
  };
  // After the four well-formed lengths come a lone continuation byte, a sequence cut off by the
  // end of the text and a lead byte followed by "(". Each broken sequence yields one U+FFFD, and
  // the character after it must survive.
  const Case cases[] = {
      {"ab", U"ab"},
      {"h\xC3\xA9", U"h\u00E9"},
      {"\xE2\x9C\x93", U"\u2713"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\x80x", U"\uFFFDx"},
      {"\xE2\x9C", U"\uFFFD"},
      {"\xC3(", U"\uFFFD("},
  };
  for (const Case& c : cases) {
    std::u32string got;
    // NextCodePoint moves `i` forward itself; the loop has no step of its own and relies on that
    // even for malformed bytes.
    for (size_t i = 0; i < c.text.size();) got.push_back(NextCodePoint(c.text, i));
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(Font, DrawsInkWhereTheTextGoesAndStopsAtTheLimit) {
  auto font = LoadFont();
  ASSERT_NE(font, nullptr) << STANDIN_FONT_PATH;
  EXPECT_EQ(Font::Load("/nonexistent.ttf", 15), nullptr);
  const Rgba bg{255, 255, 255, 255};
  Canvas c(200, 40, bg);
  const int end = font->Draw(c, 10, 25, "Hello", Rgba{0, 0, 0, 255}, 200);
  // Ties the two methods together: what Draw advances must equal what Measure promises, which
  // PaintUi needs to centre badge numbers.
  EXPECT_EQ(end - 10, font->Measure("Hello"));
  EXPECT_GT(Inked(c, 10, 5, end, 30, bg), 20);
  EXPECT_EQ(Inked(c, end + 2, 0, 200, 40, bg), 0);  // nothing past the text
  EXPECT_EQ(Inked(c, 0, 0, 10, 40, bg), 0);         // nothing before it
  EXPECT_GT(font->Measure("Hello, world"), font->Measure("Hello"));
  Canvas cut(200, 40, bg);
  // The limit is an absolute x, not a width: starting at 10 with limit 40 leaves 30 pixels for the
  // text.
  const int stopped = font->Draw(cut, 10, 25, "Hello, world", Rgba{0, 0, 0, 255}, 40);
  EXPECT_LE(stopped, 40);
  EXPECT_EQ(Inked(cut, 41, 0, 200, 40, bg), 0);
}

TEST(UiView, VolumeBarsAreAsLongAsTheVolume) {
  auto font = LoadFont();
  ASSERT_NE(font, nullptr);
  auto ui = Parse(R"({"user":"ann","status":"connected",
      "voice":{"room":"lobby","speakers":[{"name":"bob","volume":255},{"name":"cy","volume":51},
                                          {"name":"di","volume":0}]}})");
  Canvas c(kW, kH, kUiBackground);
  const PaintedPlaces at = PaintUi(ui, *font, c);
  ASSERT_GT(at.first_volume_bar_y, kHeaderBottom);
  struct Case {
    int row, filled;
  };
  // Volume 255 fills the whole 280 pixels, 51 is a fifth of 255 and fills 56, and 0 leaves only
  // the track.
  const Case cases[] = {{0, kVolumeBarWidth}, {1, kVolumeBarWidth / 5}, {2, 0}};
  for (const Case& k : cases) {
    // Samples the middle line of each bar; speakers' rows are kRowHeight apart, so the third bar
    // lies 52 pixels below the first.
    const int y = at.first_volume_bar_y + k.row * kRowHeight + kVolumeBarHeight / 2;
    int filled = 0;
    for (int x = kVolumeBarLeft; x < kVolumeBarLeft + kVolumeBarWidth; ++x)
      filled += c.At(x, y) == kVolumeBarColor ? 1 : 0;
    EXPECT_EQ(filled, k.filled) << "speaker " << k.row;
  }
  // The header carries the user's name in white on its colour.
  EXPECT_GT(Inked(c, 0, 0, kW, kHeaderBottom, kHeaderColor), 50);
}

// The header's ink above its status dot is the user's name: none without
// glyphs, while the bars keep their lengths.
TEST(UiView, WithoutGlyphsTheShapesStayAndTheTextGoes) {
  // Text then has no width and leaves no ink, but the bars must not depend on it: they are plain
  // fills at fixed x positions.
  auto none = Font::WithoutGlyphs(15);
  EXPECT_FALSE(none->has_glyphs());
  EXPECT_EQ(none->Measure("Hello"), 0);
  auto ui =
      Parse(R"({"user":"ann","voice":{"room":"lobby","speakers":[{"name":"bob","volume":255}]}})");
  Canvas c(kW, kH, kUiBackground);
  const PaintedPlaces at = PaintUi(ui, *none, c);
  ASSERT_GT(at.first_volume_bar_y, kHeaderBottom);
  int filled = 0;
  const int y = at.first_volume_bar_y + kVolumeBarHeight / 2;
  for (int x = kVolumeBarLeft; x < kVolumeBarLeft + kVolumeBarWidth; ++x)
    filled += c.At(x, y) == kVolumeBarColor ? 1 : 0;
  EXPECT_EQ(filled, kVolumeBarWidth);
  // The status dot starts at y 34, so rows 0 to 29 leave it out and its colour cannot be mistaken
  // for ink of the name.
  constexpr int kAboveTheDot = 30;
  EXPECT_EQ(Inked(c, 0, 0, kW, kAboveTheDot, kHeaderColor), 0);

  auto font = LoadFont();
  ASSERT_NE(font, nullptr);
  Canvas withText(kW, kH, kUiBackground);
  // The same state with a real font shows that the zero above comes from the missing glyphs and
  // not from looking in the wrong place.
  PaintUi(ui, *font, withText);
  EXPECT_GT(Inked(withText, 0, 0, kW, kAboveTheDot, kHeaderColor), 50);
}

TEST(UiView, UnreadBadgesOnlyForUnreadConversations) {
  auto font = LoadFont();
  ASSERT_NE(font, nullptr);
  auto ui = Parse(R"({"conversations":[{"name":"bob","unread":0},{"name":"cy","unread":3}]})");
  Canvas c(kW, kH, kUiBackground);
  const PaintedPlaces at = PaintUi(ui, *font, c);
  ASSERT_GT(at.first_unread_badge_y, 0);
  // The returned y belongs to the second conversation, since the first has nothing unread; one row
  // height up is where a badge for bob would be.
  const int firstRowY = at.first_unread_badge_y - kRowHeight;
  // x 492 lies inside the badge column, which spans 470 to 500 at this width.
  const int badgeX = kW - 20;
  EXPECT_NE(c.At(badgeX, at.first_unread_badge_y + 2), kUiBackground);
  EXPECT_EQ(c.At(badgeX, firstRowY + 6), kUiBackground);  // bob has none
}

TEST(UiState, MergeReplacesTopLevelKeysAndNullRemoves) {
  UiState s;
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(s.Merge(Parse("[1]")));
  // Read after the refused patch, so the last check covers only the merges that were accepted.
  const uint64_t v0 = s.version();
  ASSERT_TRUE(s.Merge(Parse(R"({"user":"ann","audio":{"state":"playing"}})")));
  ASSERT_TRUE(s.Merge(Parse(R"({"audio":{"position_ms":5},"status":"connected"})")));
  // Comparing text also pins the key order. "state" is gone because "audio" was replaced as a
  // whole, not merged member by member.
  EXPECT_EQ(s.Json(), R"({"user":"ann","audio":{"position_ms":5},"status":"connected"})");
  ASSERT_TRUE(s.Merge(Parse(R"({"user":null})")));
  EXPECT_EQ(s.Json(), R"({"audio":{"position_ms":5},"status":"connected"})");
  EXPECT_GT(s.version(), v0);
}

}  // namespace
}  // namespace standin
