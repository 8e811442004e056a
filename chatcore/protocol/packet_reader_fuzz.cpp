// Feeds arbitrary bytes through the receive path: ring buffer, framing,
// pending bodies, cipher and every body decoder.
#include <cstddef>
#include <cstdint>

#include "chatcore/protocol/packet_reader.h"
#include "chatcore/protocol/protocol_log.h"
#include "chatcore/protocol/vmtp_bodies.h"

using namespace VeskCloud;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Runs once, before the first input.
  SetProtocolLogLevel(0);  // malformed input logs on every run otherwise
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first two bytes steer the run, so a shorter input has nothing to feed.
  if (size < 2) return 0;
  // First byte: cipher choice; second: feed chunk size.
  SessionCipher cipher((data[0] & 2) != 0);
  // Bit 0 switches to cipher kind 1 with a fixed key. Otherwise the cipher stays as constructed,
  // with bit 1 as its flag.
  if (data[0] & 1) cipher.Set(1, "0123456789abcdef");
  // Ranges from 1 to 256; the added 1 keeps the loop advancing when the byte is 0.
  const size_t chunk = 1 + data[1];
  data += 2;
  size -= 2;
  PacketReader reader;
  for (size_t off = 0; off < size;) {
    const size_t n = chunk < size - off ? chunk : size - off;
    // The result can be ignored: the inner loop drains the ring until at most an unfinished header
    // is left, so 256 more bytes fit.
    reader.Feed(data + off, n);
    off += n;
    for (;;) {
      ReaderResult r = reader.Next(cipher);
      if (!r.packet) break;
      ReceivedPacket& p = *r.packet;
      DecodeBody(p, cipher);
      const uint8_t* b = p.data();
      const size_t len = p.length;
      // A packet with length 0 carries no body to decode.
      if (b == nullptr) continue;
      switch (p.type) {
        case kVmtpConnAck:
          DecodeConnAck(b, len);
          break;
        case kVmtpPublish:
          DecodePublishIn(b, len);
          DecodeRequest(b, len);
          break;
        case kVmtpPubAck:
          DecodePubAckIn(b, len);
          break;
        case kVmtpQuery:
          DecodeRequest(b, len);
          break;
        case kVmtpQueryAck:
          DecodeQueryAck(b, len);
          break;
        case kVmtpDisconnect:
          DecodeDisconnectIn(b, len);
          break;
        case kVmtpConnect:
          DecodeConnect(b, len);
          break;
        default:
          // Types without a case of their own still reach a decoder here.
          DecodeU16Body(b, len);
          break;
      }
    }
  }
  return 0;
}
