/*
 * Checks the packet reader against streams cut at awkward places, damaged headers, a full ring and
 * reused bodies. Most tests build real packets with the encoders, feed them in chosen pieces and
 * collect the results through Drain, then decode the bodies to prove that no byte was lost or
 * shifted. Several run once with the default scrambling and once with cipher kind 1, because the
 * early message id needs a different number of bytes in each.
 */
#include "chatcore/protocol/packet_reader.h"

#include <gtest/gtest.h>

#include "chatcore/protocol/testing/test_util.h"
#include "chatcore/protocol/vmtp_bodies.h"
#include "chatcore/protocol/vmtp_package.h"

namespace VeskCloud {
namespace {

using testing::Hex;

std::vector<uint8_t> QueryAckPacket(uint16_t id, size_t payload_len, const SessionCipher& c) {
  std::vector<uint8_t> payload(payload_len);
  // The factor 13 is odd, so the values repeat only after 256 bytes and a shifted or misplaced
  // piece shows up in a comparison.
  for (size_t i = 0; i < payload_len; ++i) payload[i] = static_cast<uint8_t>(i * 13 + 1);
  PacketBuffer body(64);
  EncodeQueryAck(id, 1700000000, 0, payload.data(), payload.size(), body);
  CVmtpPackage p = CVmtpPackage::Raw(VmtpHeaderByte(kVmtpQueryAck, 1), body.data(), body.size(), c);
  return {p.data(), p.data() + p.size()};
}

// Accumulates over several Drain calls, so a test can count what a whole stream produced however
// it was cut.
struct Drained {
  std::vector<ReceivedPacket> packets;
  std::vector<uint16_t> large_ids;
  int resets = 0;
};

void Drain(PacketReader& r, const SessionCipher& c, Drained& out) {
  for (;;) {
    ReaderResult res = r.Next(c);
    // The id and the reset flag are read before the packet check because they arrive in results
    // that carry no packet.
    if (res.large_message_id) out.large_ids.push_back(res.large_message_id);
    if (res.reset) ++out.resets;
    if (!res.packet) return;
    out.packets.push_back(std::move(*res.packet));
  }
}

TEST(PacketReader, QueryAckByteByByteReturnedOnceIdReportedEarly) {
  SessionCipher scramble;
  SessionCipher aes;
  aes.Set(1, "0123456789abcdef");
  for (const SessionCipher* c : {&scramble, &aes}) {
    // The body is longer than 127 bytes, so its length takes two bytes.
    const auto stream = QueryAckPacket(4321, 300, *c);
    PacketReader r;
    Drained d;
    size_t id_reported_at = 0;
    for (size_t i = 0; i < stream.size(); ++i) {
      ASSERT_TRUE(r.Feed(&stream[i], 1));
      const size_t before = d.large_ids.size();
      Drain(r, *c, d);
      // Notes how many bytes had been fed when the id first appeared.
      if (d.large_ids.size() > before) id_reported_at = i + 1;
      if (i + 1 < stream.size()) {
        EXPECT_TRUE(d.packets.empty()) << i;
      }
    }
    ASSERT_EQ(d.packets.size(), 1u);
    ASSERT_EQ(d.large_ids, std::vector<uint16_t>{4321});
    // Header, checksum and two length bytes, then the bytes the id needs.
    EXPECT_EQ(id_reported_at, 4u + (c->kind() == 1 ? 16u : 2u));
    ReceivedPacket& p = d.packets[0];
    EXPECT_EQ(p.type, kVmtpQueryAck);
    EXPECT_EQ(p.qos, 1);
    DecodeBody(p, *c);
    QueryAckBody q = DecodeQueryAck(p.data(), p.length);
    EXPECT_EQ(q.message_id, 4321);
    EXPECT_EQ(q.payload_len, 300u);
    // The last payload byte is 299 * 13 + 1 = 3888, which is 48 modulo 256; finding it at the end
    // shows the body was assembled to full length.
    EXPECT_EQ(q.payload[299], static_cast<uint8_t>(299 * 13 + 1));
    EXPECT_EQ(r.buffered(), 0u);
  }
}

TEST(PacketReader, LargeBodyBeyondTheRingArrivesInPieces) {
  SessionCipher c;
  // 153600 payload bytes are more than seven times the ring size. Each Drain moves what has
  // arrived into the pending body, which is why no Feed is refused.
  const auto stream = QueryAckPacket(7, 150 * 1024, c);
  PacketReader r;
  Drained d;
  for (size_t off = 0; off < stream.size(); off += 4096) {
    const size_t n = std::min<size_t>(4096, stream.size() - off);
    ASSERT_TRUE(r.Feed(stream.data() + off, n));
    Drain(r, c, d);
  }
  ASSERT_EQ(d.packets.size(), 1u);
  // Exactly one entry, although Next ran many times while the body was pending.
  EXPECT_EQ(d.large_ids, std::vector<uint16_t>{7});
  DecodeBody(d.packets[0], c);
  EXPECT_EQ(DecodeQueryAck(d.packets[0].data(), d.packets[0].length).payload_len, 150u * 1024u);
}

TEST(PacketReader, EverySplitPointYieldsTheSamePackets) {
  SessionCipher c;
  std::vector<uint8_t> stream;
  auto add = [&](const CVmtpPackage& p) {
    stream.insert(stream.end(), p.data(), p.data() + p.size());
  };
  add(CVmtpPackage::Raw(0xD0, nullptr, 0, c));
  const auto qa = QueryAckPacket(3, 140, c);  // two length bytes
  stream.insert(stream.end(), qa.begin(), qa.end());
  add(CVmtpPublishAck(9, c));
  // Both ends are included, so one feed is empty in the first and last rounds. The cuts between
  // fall inside headers, length bytes and bodies as well as on packet borders.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    PacketReader r;
    Drained d;
    r.Feed(stream.data(), cut);
    Drain(r, c, d);
    r.Feed(stream.data() + cut, stream.size() - cut);
    Drain(r, c, d);
    ASSERT_EQ(d.packets.size(), 3u) << cut;
    EXPECT_EQ(d.resets, 0);
    EXPECT_EQ(d.packets[0].type, kVmtpPingResp);
    // 8 bytes of fixed fields plus the 140-byte payload.
    EXPECT_EQ(d.packets[1].length, 148u);
    EXPECT_EQ(d.packets[2].type, kVmtpPubAck);
    EXPECT_EQ(r.buffered(), 0u);
  }
}

TEST(PacketReader, IncompleteHeaderWaitsAndLogs) {
  testing::LogRecorder log;
  SessionCipher c;
  PacketReader r;
  // The first feed gives only the header byte, so the checksum is missing. The second adds 80,
  // whose high bit announces another length byte that never comes.
  const auto two = Hex("40 c1 80");  // length continues
  r.Feed(two.data(), 1);
  EXPECT_FALSE(r.Next(c).packet);
  EXPECT_TRUE(log.Has("P-reason-C;;;parse_packet;;;checksum incomplete"));
  r.Feed(two.data() + 1, 2);
  EXPECT_FALSE(r.Next(c).packet);
  EXPECT_TRUE(log.Has("P-reason-C;;;parse_packet;;;len incomplete"));
  EXPECT_EQ(r.buffered(), 3u);  // nothing consumed
}

TEST(PacketReader, BadChecksumDropsEverythingBuffered) {
  testing::LogRecorder log;
  SessionCipher c;
  PacketReader r;
  auto bad = Hex("d0 d1 00  d0 d0 00  c0 c0 00");  // bad PINGRESP, then two good
  r.Feed(bad.data(), bad.size());
  // The right checksum for d0 with length 00 is d0, so d1 fails. The two good packets behind it
  // are dropped too, as the reader does not search for the next header.
  ReaderResult res = r.Next(c);
  EXPECT_FALSE(res.packet);
  EXPECT_TRUE(res.reset);
  EXPECT_EQ(r.buffered(), 0u);
  EXPECT_FALSE(r.Next(c).packet);
  // The received checksum is printed first, then the computed one.
  EXPECT_TRUE(log.Has("P-reason-C;;;parse_packet;;;pchecksum:d1!=cchechsum:d0"));
  // Parsing resumes with the next bytes received.
  r.Feed(bad.data() + 3, 3);
  ReaderResult ok = r.Next(c);
  ASSERT_TRUE(ok.packet);
  EXPECT_EQ(ok.packet->type, kVmtpPingResp);
}

TEST(PacketReader, ForgedHugeLengthResetsInsteadOfAllocating) {
  SessionCipher c;
  PacketReader r;
  auto huge = Hex("30 00 ff ff ff ff ff ff ff ff 7f");
  // With a matching checksum, only the length limit can reject this packet.
  huge[1] = VmtpChecksum(huge[0], huge.data() + 2, huge.size() - 2);
  r.Feed(huge.data(), huge.size());
  ReaderResult res = r.Next(c);
  EXPECT_FALSE(res.packet);
  EXPECT_TRUE(res.reset);
  EXPECT_EQ(r.buffered(), 0u);
}

TEST(PacketReader, OverflowRefusesTheWholeWrite) {
  testing::LogRecorder log;
  PacketReader r;
  std::vector<uint8_t> block(kReceiveRingSize - 10, 0);
  EXPECT_TRUE(r.Feed(block.data(), block.size()));
  // 10 bytes are free, so 11 are refused without storing any. The next write of exactly 10
  // succeeds: the ring can be filled completely because count_, not the head position, tells full
  // from empty.
  EXPECT_FALSE(r.Feed(block.data(), 11));
  EXPECT_EQ(r.buffered(), kReceiveRingSize - 10);
  EXPECT_TRUE(r.Feed(block.data(), 10));
  EXPECT_TRUE(log.Has("P-reason-C;;;write_cbuf;;;overflow"));
}

TEST(PacketReader, HeaderBitsAndEmptyBody) {
  SessionCipher c;
  PacketReader r;
  // 3c is 0011 1100 in binary: type 3 in the high four bits, then the dup bit set, then QoS bits
  // 10, which is 2.
  auto pkt = Hex("3c 3c 00");  // PUBLISH, dup, QoS 2
  r.Feed(pkt.data(), pkt.size());
  ReaderResult res = r.Next(c);
  ASSERT_TRUE(res.packet);
  EXPECT_EQ(res.packet->type, kVmtpPublish);
  EXPECT_TRUE(res.packet->dup);
  EXPECT_EQ(res.packet->qos, 2);
  EXPECT_EQ(res.packet->length, 0u);
  // A body of length 0 is returned before any allocation.
  EXPECT_EQ(res.packet->body, nullptr);
}

// A body handed back serves the next packets that fit it, whatever the
// earlier packet left in it, and one too large for reuse is let go.
TEST(PacketReader, RecycledBodiesServeLaterPacketsWholeAndTerminated) {
  SessionCipher scramble;
  SessionCipher aes;
  aes.Set(1, "0123456789abcdef");
  for (const SessionCipher* c : {&scramble, &aes}) {
    SCOPED_TRACE(c->kind());
    PacketReader r;
    const uint8_t* first_body = nullptr;
    // Longest first, so every later packet lands on bytes of an earlier one.
    for (size_t payload : {300u, 120u, 1u, 0u}) {
      const auto stream = QueryAckPacket(5, payload, *c);
      ASSERT_TRUE(r.Feed(stream.data(), stream.size()));
      ReaderResult res = r.Next(*c);
      ASSERT_TRUE(res.packet);
      ReceivedPacket& p = *res.packet;
      if (first_body == nullptr) first_body = p.data();
      // The first body is allocated at the 512-byte minimum, more than the longest packet here
      // needs, so the same address must come back each round.
      EXPECT_EQ(p.data(), first_body) << payload;
      DecodeBody(p, *c);
      ASSERT_EQ(p.length, 8u + payload);
      // On a reused body this byte may hold data of an earlier, longer packet, so a zero here
      // shows that DecodeBody wrote the terminator.
      EXPECT_EQ(p.data()[p.length], 0);
      const QueryAckBody q = DecodeQueryAck(p.data(), p.length);
      ASSERT_EQ(q.payload_len, payload);
      for (size_t i = 0; i < payload; ++i) {
        ASSERT_EQ(q.payload[i], static_cast<uint8_t>(i * 13 + 1)) << payload << " " << i;
      }
      r.Recycle(std::move(p));
      // A moved-from unique_ptr is null, which proves that the reader took the body.
      EXPECT_EQ(p.body, nullptr);
    }
    // Larger than the spare: a body of its own, which then becomes the spare.
    const auto big = QueryAckPacket(6, PacketReader::kMinBodyAllocation + 100, *c);
    ASSERT_TRUE(r.Feed(big.data(), big.size()));
    ReaderResult res = r.Next(*c);
    ASSERT_TRUE(res.packet);
    // The reader still holds the 512-byte spare while it allocates the larger body, so the two
    // addresses cannot coincide.
    EXPECT_NE(res.packet->data(), first_body);
    EXPECT_GE(res.packet->body_capacity, res.packet->length + 1);
    // Over the limit of reuse: handed back, but not kept.
    ReceivedPacket huge;
    huge.body_capacity = PacketReader::kMaxRecycledBody + 1;
    huge.body.reset(new uint8_t[huge.body_capacity]);
    r.Recycle(std::move(huge));
    // std::move is only a cast. Recycle returned before taking the body, so the packet still owns
    // it.
    EXPECT_NE(huge.body, nullptr);
  }
}

}  // namespace
}  // namespace VeskCloud
