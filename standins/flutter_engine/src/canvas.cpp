/*
 * Paints rectangles and text into an RGBA byte buffer in main memory. Font::Draw decodes its text
 * with NextCodePoint, has FreeType render each glyph into the face's single glyph slot, and passes
 * the coverage bytes to Canvas::Blend, which clips them. Measure walks the text the same way
 * without touching a canvas. A font made by WithoutGlyphs has a null face, which both methods
 * check first.
 */
#include "canvas.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>

namespace standin {

constexpr char32_t kReplacement = 0xFFFD;
constexpr int kFixedShift = 6;  // FreeType's 26.6 fixed point

Canvas::Canvas(int width, int height, Rgba background)
    : width_(width), height_(height), pixels_(static_cast<size_t>(width) * height * 4) {
  Fill(0, 0, width, height, background);
}

// Does no bounds check, unlike Fill and Blend: the caller must keep x and y inside the canvas.
Rgba Canvas::At(int x, int y) const {
  const size_t at = (static_cast<size_t>(y) * width_ + x) * 4;
  return {pixels_[at], pixels_[at + 1], pixels_[at + 2], pixels_[at + 3]};
}

void Canvas::Fill(int x, int y, int w, int h, Rgba color) {
  // Clips to the half-open range x0..x1, so x = -2 with w = 5 paints columns 0 to 2. A rectangle
  // wholly outside, or with a negative size, leaves the loops empty.
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + w, width_), y1 = std::min(y + h, height_);
  for (int row = y0; row < y1; ++row) {
    for (int col = x0; col < x1; ++col) {
      uint8_t* p = &pixels_[(static_cast<size_t>(row) * width_ + col) * 4];
      p[0] = color.r;
      p[1] = color.g;
      p[2] = color.b;
      p[3] = color.a;
    }
  }
}

void Canvas::Blend(int x, int y, uint8_t coverage, Rgba color) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_ || coverage == 0) return;
  uint8_t* p = &pixels_[(static_cast<size_t>(y) * width_ + x) * 4];
  auto mix = [coverage](uint8_t under, uint8_t over) {
    // Weighted average in int arithmetic: 200 over 100 at coverage 51 gives (10200 + 20400) / 255
    // = 120. Coverage 255 gives exactly `over`.
    return static_cast<uint8_t>((over * coverage + under * (255 - coverage)) / 255);
  };
  p[0] = mix(p[0], color.r);
  p[1] = mix(p[1], color.g);
  p[2] = mix(p[2], color.b);
  p[3] = 255;
}

char32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i++]);
  if (lead < 0x80) return lead;
  int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
  if (more < 0 || lead >= 0xF8) return kReplacement;
  // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three bytes to
  // follow.
  char32_t cp = lead & (0x3F >> more);
  for (; more > 0; --more) {
    if (i >= s.size()) return kReplacement;
    const auto c = static_cast<unsigned char>(s[i]);
    // The offending byte is not consumed, so the next call starts on it and a valid character
    // after a cut sequence is kept.
    if ((c & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (c & 0x3F);
    ++i;
  }
  return cp;
}

struct Font::Face {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ~Face() {
    // The face goes first, because FT_Done_FreeType also destroys the faces its library still
    // owns.
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

Font::Font(std::unique_ptr<Face> face, int pixel_size)
    : face_(std::move(face)), pixel_size_(pixel_size) {}
// Defined here, where Face is complete, since unique_ptr needs the full type to delete it.
Font::~Font() = default;

std::unique_ptr<Font> Font::Load(const std::string& path, int pixel_size) {
  auto face = std::make_unique<Face>();
  // On every early return the unique_ptr runs ~Face, which releases just the handles that were
  // set.
  if (FT_Init_FreeType(&face->library) != 0) return nullptr;
  if (FT_New_Face(face->library, path.c_str(), 0, &face->face) != 0) return nullptr;
  if (FT_Set_Pixel_Sizes(face->face, 0, static_cast<FT_UInt>(pixel_size)) != 0) return nullptr;
  return std::unique_ptr<Font>(new Font(std::move(face), pixel_size));
}

std::unique_ptr<Font> Font::WithoutGlyphs(int pixel_size) {
  return std::unique_ptr<Font>(new Font(nullptr, pixel_size));
}

int Font::Measure(std::string_view text) const {
  if (!face_) return 0;
  int width = 0;
  for (size_t i = 0; i < text.size();) {
    // NextCodePoint has already moved `i`, so skipping a glyph that fails to load still makes
    // progress.
    if (FT_Load_Char(face_->face, NextCodePoint(text, i), FT_LOAD_DEFAULT) != 0) continue;
    width += static_cast<int>(face_->face->glyph->advance.x >> kFixedShift);
  }
  return width;
}

int Font::Draw(Canvas& canvas, int x, int baseline, std::string_view text, Rgba color,
               int max_x) const {
  if (!face_) return x;
  for (size_t i = 0; i < text.size();) {
    if (FT_Load_Char(face_->face, NextCodePoint(text, i), FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot g = face_->face->glyph;
    const int advance = static_cast<int>(g->advance.x >> kFixedShift);
    // A glyph whose advance would pass max_x is left out whole, and the text ends there.
    if (x + advance > max_x) break;
    const FT_Bitmap& bm = g->bitmap;
    for (unsigned row = 0; row < bm.rows; ++row) {
      for (unsigned col = 0; col < bm.width; ++col) {
        // bitmap_top counts upwards from the baseline while canvas rows count downwards, hence the
        // subtraction.
        canvas.Blend(x + g->bitmap_left + static_cast<int>(col),
                     baseline - g->bitmap_top + static_cast<int>(row),
                     bm.buffer[row * static_cast<unsigned>(bm.pitch) + col], color);
      }
    }
    x += advance;
  }
  return x;
}

}  // namespace standin
