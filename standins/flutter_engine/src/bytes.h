// Byte buffers and hex text, shared by the codecs and the transcript.
#ifndef STANDIN_FLUTTER_ENGINE_BYTES_H_
#define STANDIN_FLUTTER_ENGINE_BYTES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

using Bytes = std::vector<uint8_t>;

std::string ToHex(const uint8_t* data, size_t size);
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }
// Accepts upper or lower case and ignores blanks; nullopt on anything else.
std::optional<Bytes> FromHex(std::string_view text);
bool IsValidUtf8(const uint8_t* data, size_t size);

}  // namespace standin

#endif
