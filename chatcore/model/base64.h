// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks), by
// OpenSSL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VeskIM {

std::string Base64Encode(const std::vector<std::uint8_t>& bytes);
// Nothing when the text is not valid base64.
std::optional<std::vector<std::uint8_t>> Base64Decode(const std::string& text);

}  // namespace VeskIM
