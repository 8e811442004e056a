/*
 * Converts between UTF-8 and code points and edits a text held as code points, so every offset
 * counts code points, not bytes. The selection is a base and an extent, in either order; when
 * equal they are the caret. Set stores offsets unchecked, and the editing and movement methods
 * bring them into range before using them. Insert, Backspace and Delete first remove a selection,
 * which leaves both offsets at one place for the rest of the edit.
 */
#include "flutter/text_editing.h"

#include <algorithm>

namespace deskhost {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Continuation bytes have the form 10xxxxxx.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Never fails: a byte that starts no valid sequence becomes one U+FFFD and decoding resumes at the
// next byte. A cut-off E2 82 thus gives two replacements, while E2 82 AC gives U+20AC.
std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t cp = 0, min = 0;
    // Bytes outside these lead ranges, such as a stray continuation byte, C0, C1 or F5 and above,
    // leave len at 0 and are rejected below.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if (!isContinuation(s[i + k]))
        ok = false;
      else
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past Unicode's end: E0 80 80 decodes to 0,
    // below its minimum of 0x800, and F4 90 80 80 to 0x110000.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string EncodeUtf8(std::u32string_view codepoints) {
  std::string out;
  out.reserve(codepoints.size());
  for (char32_t cp : codepoints) {
    // Surrogates and values past 0x10FFFF have no UTF-8 form, so they are written as U+FFFD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

void TextEditingModel::Set(std::u32string text, int64_t base, int64_t extent) {
  word = std::move(text);
  selectionBase = base;
  selectionExtent = extent;
}

// Pulls both ends into 0..length(); an offset of -1 becomes 0.
void TextEditingModel::Clamp() {
  selectionBase = std::clamp<int64_t>(selectionBase, 0, length());
  selectionExtent = std::clamp<int64_t>(selectionExtent, 0, length());
}

// Needs 0 <= from <= to, with from no greater than the text's size; a negative count would turn
// into a huge unsigned one.
void TextEditingModel::Erase(int64_t from, int64_t to) {
  word.erase(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

// Skips white space first, then the word before it: in "ab cd " from 6 it passes the space to 5
// and stops at 3.
int64_t TextEditingModel::WordStartLeftOf(int64_t p) const {
  p = std::clamp<int64_t>(p, 0, length());
  while (p > 0 && IsWhiteSpace(word[p - 1])) --p;
  while (p > 0 && !IsWhiteSpace(word[p - 1])) --p;
  return p;
}

// Mirror of WordStartLeftOf: in "ab  cd" from 2 it passes the spaces to 4 and stops at 6, after
// the word.
int64_t TextEditingModel::WordEndRightOf(int64_t p) const {
  p = std::clamp<int64_t>(p, 0, length());
  while (p < length() && IsWhiteSpace(word[p])) ++p;
  while (p < length() && !IsWhiteSpace(word[p])) ++p;
  return p;
}

std::string TextEditingModel::SelectedText() {
  Clamp();
  const int64_t from = std::min(selectionBase, selectionExtent);
  const int64_t to = std::max(selectionBase, selectionExtent);
  return EncodeUtf8(std::u32string_view(word).substr(from, to - from));
}

// Returns whether anything was removed. Either way both offsets end up in range and equal, which
// Insert, Backspace and Delete rely on.
bool TextEditingModel::RemoveSelection() {
  Clamp();
  if (selectionBase == selectionExtent) return false;
  const int64_t from = std::min(selectionBase, selectionExtent);
  Erase(from, std::max(selectionBase, selectionExtent));
  selectionBase = selectionExtent = from;
  return true;
}

void TextEditingModel::Insert(std::u32string_view codepoints) {
  RemoveSelection();
  word.insert(static_cast<size_t>(selectionBase), codepoints);
  selectionBase += static_cast<int64_t>(codepoints.size());
  selectionExtent += static_cast<int64_t>(codepoints.size());
}

// Shift moves only the extent and keeps the base; control steps by words. With neither, an
// existing selection collapses onto its extent, and only a bare caret moves by one.
void TextEditingModel::Left(bool shift, bool control) {
  Clamp();
  if (control && shift) {
    selectionExtent = WordStartLeftOf(selectionExtent);
  } else if (control) {
    selectionBase = selectionExtent = WordStartLeftOf(selectionBase);
  } else if (shift) {
    if (selectionExtent > 0) --selectionExtent;
  } else if (selectionBase != selectionExtent) {
    selectionBase = selectionExtent;
  } else if (selectionBase > 0) {
    --selectionBase, --selectionExtent;
  }
}

void TextEditingModel::Right(bool shift, bool control) {
  Clamp();
  if (control && shift) {
    selectionExtent = WordEndRightOf(selectionExtent);
  } else if (control) {
    selectionBase = selectionExtent = WordEndRightOf(selectionBase);
  } else if (shift) {
    if (selectionExtent < length()) ++selectionExtent;
  } else if (selectionBase != selectionExtent) {
    selectionBase = selectionExtent;
  } else if (selectionBase < length()) {
    ++selectionBase, ++selectionExtent;
  }
}

// Returns true only when a selection was removed; erasing before the caret returns false. Control
// erases back to the word's start, control with shift to the start of the text.
bool TextEditingModel::Backspace(bool shift, bool control) {
  if (RemoveSelection()) return true;
  if (word.empty() || selectionBase == 0) return false;
  if (control && shift) {
    Erase(0, selectionBase);
    selectionBase = selectionExtent = 0;
  } else if (control) {
    const int64_t start = WordStartLeftOf(selectionBase);
    Erase(start, selectionBase);
    selectionBase = selectionExtent = start;
  } else {
    Erase(selectionBase - 1, selectionBase);
    --selectionBase, --selectionExtent;
  }
  return false;
}

// Same return rule as Backspace. The caret stays put, since only text after it goes.
bool TextEditingModel::Delete(bool shift, bool control) {
  if (RemoveSelection()) return true;
  if (selectionBase >= length()) return false;
  if (control && shift) {
    Erase(selectionBase, length());
  } else if (control) {
    Erase(selectionBase, WordEndRightOf(selectionBase));
  } else {
    Erase(selectionBase, selectionBase + 1);
  }
  return false;
}

void TextEditingModel::Home(bool shift) {
  Clamp();
  selectionBase = 0;
  if (!shift) selectionExtent = 0;
}

void TextEditingModel::End(bool shift) {
  Clamp();
  selectionBase = length();
  if (!shift) selectionExtent = length();
}

// Needs no Clamp, as both ends are set afresh.
void TextEditingModel::SelectAll() {
  selectionBase = 0;
  selectionExtent = length();
}

}  // namespace deskhost
