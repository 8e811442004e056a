/*
 * Decodes a received body by moving one cursor forward through a buffer the reader neither copies
 * nor frees, so the buffer must outlive the reader. Each read checks how many bytes are left
 * before it touches the data. A failed integer read looks the same as a stored 0, so a caller that
 * must tell them apart checks remaining() first.
 */
#include "chatcore/protocol/body_reader.h"

#include "chatcore/protocol/protocol_log.h"

namespace VeskCloud {

uint8_t BodyReader::ReadU8() {
  if (remaining() < 1) return 0;
  return data_[pos_++];
}

uint16_t BodyReader::ReadU16() {
  if (remaining() < 2) return 0;
  const uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}

uint32_t BodyReader::ReadU32() {
  if (remaining() < 4) return 0;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += 4;
  return v;
}

uint64_t BodyReader::ReadU64() {
  if (remaining() < 8) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += 8;
  return v;
}

std::optional<std::string> BodyReader::ReadString() {
  if (remaining() < 2) {
    ProtoLog("P-reason-C;;;parse;;;no data left");
    return std::nullopt;
  }
  // The count is peeked, not consumed: for bytes 00 05 41 the string needs 5 bytes, 1 is left, and
  // the cursor stays on the count.
  const size_t n = static_cast<size_t>((data_[pos_] << 8) | data_[pos_ + 1]);
  if (n == 0) {
    pos_ += 2;
    return std::nullopt;
  }
  // Cannot wrap below zero, since at least 2 bytes are known to remain here.
  if (remaining() - 2 < n) {
    ProtoLog("P-reason-C;;;parse;;;no data left");
    return std::nullopt;
  }
  std::string s(reinterpret_cast<const char*>(data_ + pos_ + 2), n);
  pos_ += 2 + n;
  return s;
}

bool BodyReader::Skip(size_t n) {
  if (remaining() < n) return false;
  pos_ += n;
  return true;
}

const uint8_t* BodyReader::ReadRest(size_t* len) {
  *len = remaining();
  const uint8_t* p = data_ + pos_;
  pos_ = len_;
  return p;
}

}  // namespace VeskCloud
