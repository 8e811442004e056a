#pragma once
// The host-side copy of the text being edited and the editing rules the
// text input plugin applies to it. Indexes count Unicode code points.
//
// Thread safety: none; the text input plugin uses it on the main thread only.

#include <cstdint>
#include <string>
#include <string_view>

namespace deskhost {

// UTF-8 to code points; each ill-formed byte becomes U+FFFD.
std::u32string DecodeUtf8(std::string_view text);
// Code points to UTF-8; surrogates and values above U+10FFFF become U+FFFD.
std::string EncodeUtf8(std::u32string_view codepoints);

// Unicode White_Space property.
bool IsWhiteSpace(char32_t codepoint);
// Simple (one-to-one) Unicode upper-case mapping.
char32_t SimpleUpperCase(char32_t codepoint);

class TextEditingModel {
 public:
  std::u32string word;
  // May hold any value "TextInput.setEditingState" gave; every operation
  // below clamps both into [0, length] before it reads them, so a stale
  // selection never faults.
  int64_t selectionBase = 0;
  int64_t selectionExtent = 0;

  int64_t length() const { return static_cast<int64_t>(word.size()); }

  // Replaces the text; both indexes as given.
  void Set(std::u32string text, int64_t base, int64_t extent);

  // Start of the word left of `p`, end of the word right of `p`.
  int64_t WordStartLeftOf(int64_t p) const;
  int64_t WordEndRightOf(int64_t p) const;

  // The selected code points as UTF-8 (empty for an empty selection).
  std::string SelectedText();
  // Deletes a non-empty selection, both indexes to its start; false when the
  // selection is empty.
  bool RemoveSelection();
  // Removes the selection, inserts at selectionBase, advances both indexes.
  void Insert(std::u32string_view codepoints);

  // Editing keys. `shift` and `control` are the modifier bits.
  void Left(bool shift, bool control);
  void Right(bool shift, bool control);
  // Both answer true when they removed a non-empty selection instead.
  bool Backspace(bool shift, bool control);
  bool Delete(bool shift, bool control);
  void Home(bool shift);
  void End(bool shift);
  void SelectAll();

 private:
  void Clamp();
  void Erase(int64_t from, int64_t to);
};

}  // namespace deskhost
