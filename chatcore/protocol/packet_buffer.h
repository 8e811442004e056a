// Growable byte buffer of the packet builders: starts at 2048 bytes and grows
// by 1024 bytes plus the shortfall. Writes are big-endian. After a failed
// allocation the buffer stays failed and ignores further writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace VeskCloud {

class PacketBuffer {
 public:
  explicit PacketBuffer(size_t initial_capacity);
  ~PacketBuffer();
  PacketBuffer(PacketBuffer&& other) noexcept;
  PacketBuffer& operator=(PacketBuffer&&) = delete;
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool failed() const { return failed_; }

  // Makes the size n, growing by the rule above; new bytes are zero.
  bool Resize(size_t n);
  bool Append(const void* p, size_t n);
  bool AppendU8(uint8_t v) { return Append(&v, 1); }
  bool AppendU16(uint16_t v);
  bool AppendU32(uint32_t v);
  bool AppendU64(uint64_t v);
  // 16-bit big-endian byte count, then the bytes (at most 65535 are written).
  bool AppendString(std::string_view s);

 private:
  bool Grow(size_t needed);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};

}  // namespace VeskCloud
