/*
 * Holds the bytes of a packet under construction in one heap block that grows on demand. The
 * integer and string writers all end in Append, which, like Resize, asks Grow for room before it
 * touches memory. The capacity check and the sticky failed state therefore sit in one place, and a
 * builder can chain writes and look at failed() once at the end.
 */
#include "chatcore/protocol/packet_buffer.h"

#include <cstdlib>
#include <cstring>

#include "chatcore/protocol/protocol_log.h"

namespace VeskCloud {

PacketBuffer::PacketBuffer(size_t initial_capacity) {
  data_ = static_cast<uint8_t*>(std::malloc(initial_capacity));
  if (data_ == nullptr) {
    ProtoLog("P-reason-C;;;buffer;;;malloc error");
    failed_ = true;
    return;
  }
  capacity_ = initial_capacity;
}

PacketBuffer::~PacketBuffer() { std::free(data_); }

PacketBuffer::PacketBuffer(PacketBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_), failed_(other.failed_) {
  // The source is left marked failed as well as empty, so a later write to it is refused in Grow
  // instead of reaching a null block.
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
  other.failed_ = true;
}

bool PacketBuffer::Grow(size_t needed) {
  if (failed_) return false;
  if (needed <= capacity_) return true;
  // With 2048 bytes allocated and 2100 needed, the new capacity is 2048 + 1024 + 52 = 3124.
  const size_t new_capacity = capacity_ + 1024 + (needed - capacity_);
  auto* p = static_cast<uint8_t*>(std::realloc(data_, new_capacity));
  if (p == nullptr) {
    ProtoLog("P-reason-C;;;buffer;;;realloc error");
    // A failed realloc leaves the old block valid, so data_ keeps pointing at it and the
    // destructor still frees it.
    failed_ = true;
    return false;
  }
  data_ = p;
  capacity_ = new_capacity;
  return true;
}

bool PacketBuffer::Resize(size_t n) {
  if (!Grow(n)) return false;
  if (n > size_) std::memset(data_ + size_, 0, n - size_);
  size_ = n;
  return true;
}

bool PacketBuffer::Append(const void* p, size_t n) {
  if (!Grow(size_ + n)) return false;
  if (n > 0) std::memcpy(data_ + size_, p, n);
  size_ += n;
  return true;
}

bool PacketBuffer::AppendU16(uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return Append(b, 2);
}

bool PacketBuffer::AppendU32(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return Append(b, 4);
}

bool PacketBuffer::AppendU64(uint64_t v) {
  return AppendU32(static_cast<uint32_t>(v >> 32)) && AppendU32(static_cast<uint32_t>(v));
}

bool PacketBuffer::AppendString(std::string_view s) {
  // The count and the copy use the same clamped n, so a string of 70000 bytes goes out as length
  // 65535 followed by its first 65535 bytes.
  const size_t n = s.size() > 0xFFFF ? 0xFFFF : s.size();
  return AppendU16(static_cast<uint16_t>(n)) && Append(s.data(), n);
}

}  // namespace VeskCloud
