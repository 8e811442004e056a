#include <iconv.h>

#include <cerrno>

#include "host_services/gbk.h"

namespace deskhost::host_services {
namespace {

// Length of the UTF-8 sequence that starts with `lead`, or 0 when `lead`
// cannot start one.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Whether `byte` continues a UTF-8 sequence (10xxxxxx).
bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Whether the `n` bytes after the lead at `i` all continue its sequence.
bool WholeSequence(std::string_view text, size_t i, size_t n) {
  if (i + n > text.size()) return false;
  for (size_t k = 1; k < n; ++k) {
    if (!IsContinuation(static_cast<unsigned char>(text[i + k]))) return false;
  }
  return true;
}

// Releases the conversion descriptor on every way out.
class Converter {
 public:
  Converter() : cd_(iconv_open("GBK", "UTF-8")) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Appends the GBK form of one whole UTF-8 character; false when GBK has
  // none (or the sequence is malformed).
  bool Append(std::string_view character, std::string& out) {
    char buffer[8];
    char* in = const_cast<char*>(character.data());
    size_t in_left = character.size();
    char* dst = buffer;
    size_t dst_left = sizeof buffer;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // fresh shift state
    if (iconv(cd_, &in, &in_left, &dst, &dst_left) == static_cast<size_t>(-1) || in_left != 0) {
      return false;
    }
    out.append(buffer, sizeof buffer - dst_left);
    return true;
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::string Utf8ToGbk(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Converter converter;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = SequenceLength(static_cast<unsigned char>(text[i]));
    // A broken sequence costs its lead byte only, so the text after it stays.
    if (n == 0 || !WholeSequence(text, i, n)) n = 1;
    if (n == 1 && static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i]);  // ASCII is the same in both
    } else if (!converter.ok() || !converter.Append(text.substr(i, n), out)) {
      out.push_back(kGbkSubstitute);
    }
    i += n;
  }
  return out;
}

}  // namespace deskhost::host_services
