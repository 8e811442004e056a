// One packet taken off the receive stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "chatcore/protocol/session_cipher.h"

namespace VeskCloud {

struct ReceivedPacket {
  uint8_t type = 0;     // header >> 4
  bool dup = false;     // header bit 3
  uint8_t qos = 0;      // header bits 2..1
  uint32_t length = 0;  // body length: as sent until DecodeBody, then unpadded
  uint32_t received = 0;
  // At least length + 1 bytes (body_capacity), owned; the consumer drops the
  // record after dispatch or hands it back to its reader for reuse.
  std::unique_ptr<uint8_t[]> body;
  size_t body_capacity = 0;

  bool complete() const { return received >= length; }
  const uint8_t* data() const { return body.get(); }
};

// Deciphers the body in place (decrypt direction, then the unpadding rule)
// and zero-terminates it. Call once per packet.
void DecodeBody(ReceivedPacket& packet, const SessionCipher& cipher);

}  // namespace VeskCloud
