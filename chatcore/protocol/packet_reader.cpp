/*
 * Turns a byte stream that arrives in arbitrary pieces into whole packets. Feed stores bytes in
 * the ring, and each Next call either continues the body left in pending_ or parses a new header,
 * which leaves the ring only after its length and checksum hold. Bodies come out still enciphered,
 * so the consumer runs DecodeBody once per packet and may then hand the packet to Recycle, from
 * where TakeBody reuses its memory.
 */
#include "chatcore/protocol/packet_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "chatcore/protocol/protocol_log.h"
#include "chatcore/protocol/vmtp_package.h"

namespace VeskCloud {

void DecodeBody(ReceivedPacket& packet, const SessionCipher& cipher) {
  if (packet.length > 0 && packet.body != nullptr) {
    packet.length = static_cast<uint32_t>(cipher.DecryptInPlace(packet.body.get(), packet.length));
    packet.received = packet.length;
    // The terminator fits because Next asks TakeBody for one byte more than the body length.
    packet.body[packet.length] = 0;
  }
}

PacketReader::PacketReader() { std::memset(ring_, 0, sizeof ring_); }

bool PacketReader::Feed(const uint8_t* data, size_t len) {
  if (len > free_space()) {
    ProtoLog("P-reason-C;;;write_cbuf;;;overflow");
    return false;
  }
  size_t tail = (head_ + count_) % kReceiveRingSize;
  size_t done = 0;
  while (done < len) {
    // A write that reaches the end of the ring continues at index 0. With 20480 slots, head_ 20000
    // and count_ 400, a write of 200 puts 80 bytes at 20400 and 120 at 0.
    const size_t chunk = std::min(len - done, kReceiveRingSize - tail);
    std::memcpy(ring_ + tail, data + done, chunk);
    done += chunk;
    tail = (tail + chunk) % kReceiveRingSize;
  }
  count_ += len;
  return true;
}

void PacketReader::Consume(size_t n) {
  head_ = (head_ + n) % kReceiveRingSize;
  count_ -= n;
}

size_t PacketReader::CopyOut(uint8_t* out, size_t n) {
  n = std::min(n, count_);
  size_t done = 0;
  while (done < n) {
    const size_t chunk = std::min(n - done, kReceiveRingSize - head_);
    std::memcpy(out + done, ring_ + head_, chunk);
    done += chunk;
    // Consume moves head_, so the next round reads from the start of the ring when this chunk
    // ended at its edge.
    Consume(chunk);
  }
  return n;
}

void PacketReader::Discard() {
  // pending_ is left alone here. Next reaches its Discard calls only when no body is pending, and
  // Clear resets pending_ itself.
  std::memset(ring_, 0, sizeof ring_);
  head_ = count_ = 0;
}

void PacketReader::Clear() {
  Discard();
  pending_.reset();
  pending_id_reported_ = false;
}

void PacketReader::ReportLargeId(const SessionCipher& cipher, ReaderResult& result) {
  const ReceivedPacket& p = *pending_;
  if (pending_id_reported_ || p.type != kVmtpQueryAck) return;
  const uint8_t* b = p.body.get();
  uint16_t id = 0;
  if (cipher.kind() == 1) {
    if (p.received < 16) return;
    uint8_t block[16];
    // Works on a copy of the first block: the body must stay enciphered, since DecodeBody later
    // decrypts it as a whole.
    std::memcpy(block, b, 16);
    cipher.DecryptInPlace(block, 16);  // the returned unpadded length is moot here
    id = static_cast<uint16_t>((block[0] << 8) | block[1]);
  } else {
    if (p.received < 2) return;
    uint8_t two[2] = {b[0], b[1]};
    if (cipher.kind() == 0) SessionCipher::Scramble(two, 2, cipher.alt_scramble());
    id = static_cast<uint16_t>((two[0] << 8) | two[1]);
  }
  pending_id_reported_ = true;
  result.large_message_id = id;
}

void PacketReader::Recycle(ReceivedPacket&& packet) {
  if (packet.body == nullptr || packet.body_capacity > kMaxRecycledBody) return;
  // Only one spare is kept, the larger of the two. A body that is not taken stays with the
  // caller's packet and is freed with it.
  if (packet.body_capacity <= spare_capacity_) return;
  spare_ = std::move(packet.body);
  spare_capacity_ = packet.body_capacity;
  packet.body_capacity = 0;
}

bool PacketReader::TakeBody(ReceivedPacket& p, size_t bytes) {
  // A spare that is too small stays in place while a new body is allocated. Either kind of body
  // holds leftover or uninitialised bytes, so only the first p.received of them mean anything.
  if (spare_ != nullptr && spare_capacity_ >= bytes) {
    p.body = std::move(spare_);
    p.body_capacity = std::exchange(spare_capacity_, 0);
    return true;
  }
  const size_t capacity = std::max(bytes, kMinBodyAllocation);
  p.body.reset(new (std::nothrow) uint8_t[capacity]);
  p.body_capacity = p.body != nullptr ? capacity : 0;
  return p.body != nullptr;
}

ReaderResult PacketReader::Next(const SessionCipher& cipher) {
  ReaderResult result;
  if (pending_) {
    ReceivedPacket& p = *pending_;
    const size_t missing = p.length - p.received;
    if (p.body == nullptr) {
      ProtoLog("P-reason-C;;;vmtpdata;;;buffer not enough");
    } else {
      p.received += static_cast<uint32_t>(CopyOut(p.body.get() + p.received, missing));
    }
    if (p.complete()) {
      result.packet = std::move(pending_);
      // Moving from an optional leaves it engaged, so without this reset the next call would take
      // the pending branch again instead of parsing a header.
      pending_.reset();
      pending_id_reported_ = false;
    } else {
      ReportLargeId(cipher, result);
    }
    return result;
  }

  if (count_ == 0) return result;
  if (count_ < 2) {
    ProtoLog("P-reason-C;;;parse_packet;;;checksum incomplete");
    return result;
  }
  // The header is only peeked at. If it turns out incomplete, the ring is unchanged and a later
  // call parses again from the first byte.
  const uint8_t header = Peek(0);
  const uint8_t checksum = Peek(1);
  uint64_t length = 0;
  size_t pos = 2;
  unsigned shift = 0;
  bool too_long = false;
  for (;;) {
    if (pos >= count_) {
      ProtoLog("P-reason-C;;;parse_packet;;;len incomplete");
      return result;
    }
    const uint8_t b = Peek(pos++);
    // Seven bits per byte, lowest group first: 94 01 gives 0x14 + (1 << 7) = 148.
    length |= static_cast<uint64_t>(b & 0x7F) << shift;
    shift += 7;
    if ((b & 0x80) == 0) break;
    if (shift >= 63 || length > kMaxBodyLength) {
      too_long = true;
      break;
    }
  }
  if (too_long || length > kMaxBodyLength) {
    // A forged or corrupt length: treat it like a checksum failure.
    ProtoLog("P-reason-C;;;parse_packet;;;len invalid");
    Discard();
    result.reset = true;
    return result;
  }
  uint8_t len_bytes[10];
  // The checksum covers the header byte and the length as encoded afresh here, not the length
  // bytes as received.
  const size_t n = EncodeRemainingLength(length, len_bytes);
  const uint8_t computed = VmtpChecksum(header, len_bytes, n);
  if (computed != checksum) {
    ProtoLog("P-reason-C;;;parse_packet;;;pchecksum:%x!=cchechsum:%x", checksum, computed);
    Discard();
    result.reset = true;
    return result;
  }
  Consume(pos);

  ReceivedPacket p;
  p.type = header >> 4;
  p.dup = (header & 0x08) != 0;
  p.qos = (header >> 1) & 3;
  p.length = static_cast<uint32_t>(length);
  if (length == 0) {
    result.packet = std::move(p);
    return result;
  }
  if (!TakeBody(p, length + 1)) {
    ProtoLog("P-reason-C;;;parse;;;malloc error");
    Discard();
    result.reset = true;
    return result;
  }
  p.received = static_cast<uint32_t>(CopyOut(p.body.get(), length));
  if (p.complete()) {
    result.packet = std::move(p);
    return result;
  }
  pending_ = std::move(p);
  pending_id_reported_ = false;
  ReportLargeId(cipher, result);
  return result;
}

}  // namespace VeskCloud
