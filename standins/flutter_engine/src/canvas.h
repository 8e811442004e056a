// A CPU picture the render thread fills before it hands it to the host's
// OpenGL context as one texture: filled rectangles and FreeType text.
//
// Thread safety: a Canvas and a Font belong to one thread at a time (the
// render thread in the engine).
#ifndef STANDIN_FLUTTER_ENGINE_CANVAS_H_
#define STANDIN_FLUTTER_ENGINE_CANVAS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

struct Rgba {
  uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

class Canvas {
 public:
  Canvas(int width, int height, Rgba background);
  int width() const { return width_; }
  int height() const { return height_; }
  // Row 0 is the top row; 4 bytes a pixel.
  const std::vector<uint8_t>& pixels() const { return pixels_; }
  Rgba At(int x, int y) const;
  // Clipped to the canvas.
  void Fill(int x, int y, int w, int h, Rgba color);
  // Blends `coverage` (0..255) of `color` over the pixel.
  void Blend(int x, int y, uint8_t coverage, Rgba color);

 private:
  int width_, height_;
  std::vector<uint8_t> pixels_;
};

class Font {
 public:
  // nullptr when the file cannot be read as a font.
  static std::unique_ptr<Font> Load(const std::string& path, int pixel_size);
  // A font of that size with no glyphs: it draws and measures nothing, so a
  // screen laid out with it has its shapes and no text.
  static std::unique_ptr<Font> WithoutGlyphs(int pixel_size);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  // Draws UTF-8 `text` with its baseline at `baseline`, from `x`, cut at
  // `max_x`. Returns the x after the last glyph drawn.
  int Draw(Canvas& canvas, int x, int baseline, std::string_view text, Rgba color, int max_x) const;
  // Advance width of `text` in pixels.
  int Measure(std::string_view text) const;
  int pixel_size() const { return pixel_size_; }
  bool has_glyphs() const { return face_ != nullptr; }

 private:
  struct Face;
  Font(std::unique_ptr<Face> face, int pixel_size);
  std::unique_ptr<Face> face_;
  int pixel_size_;
};

// The next code point of UTF-8 `s` from `i` (advancing it); U+FFFD for a
// malformed sequence.
char32_t NextCodePoint(std::string_view s, size_t& i);

}  // namespace standin

#endif
