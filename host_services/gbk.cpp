#include "host_services/gbk.h"

#include "host_services/gbk_encoder.h"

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

}  // namespace

std::string Utf8ToGbk(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  GbkEncoder encoder;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = SequenceLength(static_cast<unsigned char>(text[i]));
    // A broken sequence costs its lead byte only, so the text after it stays.
    if (n == 0 || !WholeSequence(text, i, n)) n = 1;
    if (n == 1 && static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i]);  // ASCII is the same in both
    } else if (n == 1 || !encoder.Append(text.substr(i, n), out)) {
      out.push_back(kGbkSubstitute);
    }
    i += n;
  }
  return out;
}

}  // namespace deskhost::host_services
