// Reading the comma-separated id lists and boundary times the plugin passes
// as text.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace chatbridge {

// Base-10 conversion as C's text-to-integer functions do it: leading white
// space and one sign allowed, stops at the first non-digit, no digits gives
// 0; values beyond the type's range are clamped to it.
int64_t ParseInteger64(std::string_view text);
int32_t ParseInteger32(std::string_view text);

// Splits `text` at every comma, skips empty pieces and converts each piece
// in order. Returns nullopt when there are more than `max_ids` pieces: such a
// list is refused whole rather than cut.
std::optional<std::vector<int32_t>> ParseIdList(std::string_view text, size_t max_ids);

}  // namespace chatbridge
