/*
 * Turns decimal text into integers, and comma-separated text into a list of them. The list reader
 * passes each non-empty piece to the 32-bit conversion, which clamps the 64-bit result. Nothing is
 * shared between calls, and text without digits gives 0 rather than an error.
 */
#include "chatbridge/id_list.h"

#include <cctype>
#include <limits>

namespace chatbridge {

int64_t ParseInteger64(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulated as a negative number so the most negative value fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool clamped = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (clamped) continue;
    // Tests before multiplying, so the step below cannot overflow: at -922337203685477580 a digit
    // 8 passes and lands exactly on the minimum, while a 9 is clamped.
    if (value < (kMin + digit) / 10) {
      clamped = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (clamped) return negative ? kMin : std::numeric_limits<int64_t>::max();
  if (negative) return value;
  // The minimum has no positive counterpart, so +9223372036854775808 becomes the maximum.
  return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

int32_t ParseInteger32(std::string_view text) {
  const int64_t v = ParseInteger64(text);
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

std::optional<std::vector<int32_t>> ParseIdList(std::string_view text, size_t max_ids) {
  std::vector<int32_t> ids;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    if (!piece.empty()) {
      if (ids.size() == max_ids) return std::nullopt;
      ids.push_back(ParseInteger32(piece));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

}  // namespace chatbridge
