// Splits the receive stream into packets. Bytes are fed into a 20480-byte
// ring buffer; Next takes out one complete packet at a time. A body longer
// than what is buffered is moved into its final allocation piece by piece
// (a pending packet) so large answers never have to fit in the ring.
//
// Threads: one owner, the connection's worker thread (fuzzers and the local
// IM service own theirs the same way).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "chatcore/protocol/received_packet.h"
#include "chatcore/protocol/session_cipher.h"
#include "chatcore/protocol/vmtp_constants.h"

namespace VeskCloud {

struct ReaderResult {
  std::optional<ReceivedPacket> packet;
  // Id of a QUERYACK whose body is still arriving, reported once, 0 if none.
  uint16_t large_message_id = 0;
  // The buffered stream was discarded after a bad checksum or length.
  bool reset = false;
};

class PacketReader {
 public:
  // A new body has at least this many bytes, so small packets of differing
  // lengths can share one recycled body.
  static constexpr size_t kMinBodyAllocation = 512;
  // The largest body kept for reuse: what the ring holds at once.
  static constexpr size_t kMaxRecycledBody = kReceiveRingSize;

  PacketReader();

  // Appends bytes; a write that does not fit is refused whole (logged) and
  // returns false.
  bool Feed(const uint8_t* data, size_t len);
  // One complete packet (body still enciphered) or nothing. cipher decodes
  // the message id of a large QUERYACK.
  ReaderResult Next(const SessionCipher& cipher);
  // Takes back a packet its consumer is done with: its body serves a later
  // packet instead of a fresh allocation, so a steady stream of ordinary
  // packets allocates nothing. Bodies over kMaxRecycledBody are let go.
  void Recycle(ReceivedPacket&& packet);

  size_t buffered() const { return count_; }
  size_t free_space() const { return kReceiveRingSize - count_; }
  bool has_pending() const { return pending_.has_value(); }
  void Clear();

 private:
  uint8_t Peek(size_t offset) const { return ring_[(head_ + offset) % kReceiveRingSize]; }
  void Consume(size_t n);
  size_t CopyOut(uint8_t* out, size_t n);  // takes up to n bytes
  void Discard();
  void ReportLargeId(const SessionCipher& cipher, ReaderResult& result);
  // Gives `p` a body of at least `bytes`: the spare one when it is large
  // enough, else a new one. False when the allocation fails.
  bool TakeBody(ReceivedPacket& p, size_t bytes);

  uint8_t ring_[kReceiveRingSize];
  size_t head_ = 0;
  size_t count_ = 0;
  std::optional<ReceivedPacket> pending_;
  bool pending_id_reported_ = false;
  std::unique_ptr<uint8_t[]> spare_;  // a recycled body, or none
  size_t spare_capacity_ = 0;
};

}  // namespace VeskCloud
