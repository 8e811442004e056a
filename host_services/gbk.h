// UTF-8 to GBK text, for platform web views that take narrow GBK strings.
#pragma once

#include <string>
#include <string_view>

namespace deskhost::host_services {

// The GBK byte used for a character that GBK cannot represent (and for a
// malformed UTF-8 sequence).
inline constexpr char kGbkSubstitute = 0x1A;

// Converts UTF-8 `text` to GBK, one character at a time, so that an
// unrepresentable character becomes kGbkSubstitute and the rest is kept.
// Any thread.
std::string Utf8ToGbk(std::string_view text);

}  // namespace deskhost::host_services
