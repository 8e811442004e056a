// Bounds-checked reader over a received body. Integers are big-endian; a
// read that does not fit yields 0 and does not advance. Strings are a 16-bit
// byte count and the bytes; an empty or short string reads as absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace VeskCloud {

class BodyReader {
 public:
  BodyReader(const uint8_t* data, size_t len) : data_(data), len_(len) {}

  size_t remaining() const { return len_ - pos_; }
  size_t position() const { return pos_; }
  const uint8_t* current() const { return data_ + pos_; }

  uint8_t ReadU8();
  uint16_t ReadU16();
  uint32_t ReadU32();
  uint64_t ReadU64();
  // Absent when fewer than 2 bytes remain, the count is 0 (the 2 bytes are
  // consumed), or fewer than count bytes remain (nothing is consumed).
  std::optional<std::string> ReadString();
  bool Skip(size_t n);
  // The rest of the body, consumed.
  const uint8_t* ReadRest(size_t* len);

 private:
  const uint8_t* data_;
  size_t len_;
  size_t pos_ = 0;
};

}  // namespace VeskCloud
