// MD5-derived request signature of outgoing PUBLISH and QUERY bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace VeskCloud {

// 32 lowercase hex characters of the MD5 digest of data[0, len).
std::string Md5Hex(const uint8_t* data, size_t len);

// Writes the 8-byte signature into body[0, 8): characters 16..23 of the hex
// digest of body[0, len - 8) with those 8 bytes zeroed first. len >= 8.
void SignRequestBody(uint8_t* body, size_t len);

// True when body[0, 8) holds the signature SignRequestBody would write.
bool CheckRequestSignature(const uint8_t* body, size_t len);

}  // namespace VeskCloud
