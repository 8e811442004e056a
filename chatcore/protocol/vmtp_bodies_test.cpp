/*
 * Hand-written byte strings go through BodyReader and the decoders, and bodies written by the
 * Encode* functions are decoded again, which holds reader and writer to one layout. The bytes are
 * plain bodies: no packet header, checksum or cipher takes part. Several cases end early on
 * purpose, and there the fields that were not reached must keep their defaults.
 */
#include "chatcore/protocol/vmtp_bodies.h"

#include <gtest/gtest.h>

#include "chatcore/protocol/testing/test_util.h"

namespace VeskCloud {
namespace {

using testing::Hex;

TEST(BodyReader, ShortReadsYieldZeroAndDoNotAdvance) {
  testing::LogRecorder log;
  auto b = Hex("01 02 03");
  BodyReader r(b.data(), b.size());
  EXPECT_EQ(r.ReadU32(), 0u);
  EXPECT_EQ(r.ReadU64(), 0u);
  EXPECT_EQ(r.position(), 0u);
  EXPECT_EQ(r.ReadU16(), 0x0102);
  // One byte is left here. The 16-bit read gives 0 and leaves it in place, so the next read still
  // finds 3.
  EXPECT_EQ(r.ReadU16(), 0u);
  EXPECT_EQ(r.ReadU8(), 3);

  auto s = Hex("0000 0003 6162 63 0005 6869");
  BodyReader rs(s.data(), s.size());
  EXPECT_FALSE(rs.ReadString().has_value());  // length 0: absent, consumed
  EXPECT_EQ(rs.position(), 2u);
  EXPECT_EQ(rs.ReadString(), "abc");
  EXPECT_FALSE(rs.ReadString().has_value());  // 5 announced, 2 there
  // The failed read also gives back its two length bytes: the position stays at 7, the end of
  // "abc", not 9.
  EXPECT_EQ(rs.position(), 7u);
  EXPECT_TRUE(log.Has("P-reason-C;;;parse;;;no data left"));
}

TEST(ConnAck, FieldsByWhatRemains) {
  // Nothing after the session tag: connect time unset, no cipher.
  auto bare = Hex("0000 0002 7531 0001 73");
  ConnAckBody a = DecodeConnAck(bare.data(), bare.size());
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.user_id, "u1");
  EXPECT_EQ(a.session_tag, "s");
  EXPECT_FALSE(a.connect_time.has_value());
  EXPECT_EQ(a.cipher_flag, 0);
  EXPECT_FALSE(a.extra.has_value());

  auto full = Hex("0000 0002 7531 0001 73 0000018bcfe56800 01 0003 6b6579 0002 7878");
  ConnAckBody f = DecodeConnAck(full.data(), full.size());
  EXPECT_EQ(f.connect_time, 0x0000018bcfe56800u);
  EXPECT_EQ(f.cipher_flag, 1);
  EXPECT_EQ(f.cipher_key, "key");
  EXPECT_EQ(f.extra, "xx");

  // Status 0x000d is 13, which changes the layout: the string after it is the other device, not
  // the user id.
  auto other = Hex("000d 0004 7063 3a31");
  ConnAckBody o = DecodeConnAck(other.data(), other.size());
  EXPECT_EQ(o.status, 13);
  EXPECT_EQ(o.other_device, "pc:1");
  EXPECT_FALSE(o.user_id.has_value());

  // Server-side writer agrees with the reader.
  ConnAckFields w;
  w.user_id = "me";
  w.session_tag = "tag";
  w.connect_time = 42;
  w.cipher = true;
  w.cipher_key = "0123456789abcdef";
  w.extra = "e";
  PacketBuffer buf(64);
  EncodeConnAck(w, buf);
  ConnAckBody rt = DecodeConnAck(buf.data(), buf.size());
  EXPECT_EQ(rt.user_id, "me");
  EXPECT_EQ(rt.session_tag, "tag");
  EXPECT_EQ(rt.connect_time, 42u);
  EXPECT_EQ(rt.cipher_key, "0123456789abcdef");
  EXPECT_EQ(rt.extra, "e");
}

TEST(PubAck, OnlyTheIdAndFullForm) {
  auto id_only = Hex("1234");
  PubAckInBody a = DecodePubAckIn(id_only.data(), id_only.size());
  EXPECT_EQ(a.message_id, 0x1234);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.time, 0u);
  EXPECT_FALSE(a.message_uid.has_value());

  PacketBuffer buf(64);
  EncodePubAckIn(9, 1700000000, 0, 7, "UID-1", buf);
  PubAckInBody f = DecodePubAckIn(buf.data(), buf.size());
  EXPECT_EQ(f.message_id, 9);
  EXPECT_EQ(f.millis, 7);
  EXPECT_EQ(f.message_uid, "UID-1");
  // 7 ms must become "007": joined without padding, the text would be 17000000007, two digits
  // short of a time in ms.
  EXPECT_EQ(f.TimeText(), "1700000000007");
}

TEST(IncomingBodies, PublishQueryAckDisconnect) {
  const uint8_t payload[] = {1, 2, 3};
  PacketBuffer pub(64);
  EncodePublishIn(1234, "s_ntf", "", 5, payload, 3, pub);
  PublishInBody p = DecodePublishIn(pub.data(), pub.size());
  EXPECT_EQ(p.time, 1234u);
  EXPECT_EQ(p.topic, "s_ntf");
  EXPECT_FALSE(p.target.has_value());
  EXPECT_EQ(p.message_id, 5);
  // The payload pointer leads into pub's storage, so pub has to outlive p. The assert ends the
  // test before an index past a shorter payload.
  ASSERT_EQ(p.payload_len, 3u);
  EXPECT_EQ(p.payload[2], 3);

  // Fields a short PUBLISH body does not hold read as missing.
  struct ShortCase {
    const char* hex;
    uint32_t time;
    std::optional<std::string> topic;
    uint16_t id;
    size_t payload_len;
  };
  // The first case uses nonzero bytes, so a time wrongly taken from the signature would show as
  // 0x01020304. In the second, the 4-byte time read fails without advancing, and the same three
  // bytes 00 01 41 are then read as topic "A".
  const ShortCase short_cases[] = {
      {"0102030405", 0, std::nullopt, 0, 0},  // inside the signature
      {"0000000000000000"
       "000141",
       0, "A", 0, 0},  // 3 bytes: no time
      {"0000000000000000"
       "0000000a"
       "000141",
       10, "A", 0, 0},  // time, topic, no target
  };
  for (const ShortCase& c : short_cases) {
    SCOPED_TRACE(c.hex);
    auto bytes = Hex(c.hex);
    PublishInBody b = DecodePublishIn(bytes.data(), bytes.size());
    EXPECT_EQ(b.time, c.time);
    EXPECT_EQ(b.topic, c.topic);
    EXPECT_FALSE(b.target.has_value());
    EXPECT_EQ(b.message_id, c.id);
    EXPECT_EQ(b.payload_len, c.payload_len);
  }

  PacketBuffer qa(64);
  EncodeQueryAck(6, 99, 1, payload, 3, qa);
  QueryAckBody q = DecodeQueryAck(qa.data(), qa.size());
  EXPECT_EQ(q.message_id, 6);
  EXPECT_EQ(q.status, 1);
  // A query ack carries no milliseconds, so its time text stays in seconds.
  EXPECT_EQ(q.TimeText(), "99");
  EXPECT_EQ(q.payload_len, 3u);
  auto short_qa = Hex("0006");
  QueryAckBody s = DecodeQueryAck(short_qa.data(), short_qa.size());
  EXPECT_EQ(s.message_id, 6);
  EXPECT_EQ(s.payload, nullptr);

  PacketBuffer dc(64);
  EncodeDisconnectIn(1, "kicked", dc);
  DisconnectInBody d = DecodeDisconnectIn(dc.data(), dc.size());
  EXPECT_EQ(d.reason, 1);
  EXPECT_EQ(d.details, "kicked");
}

}  // namespace
}  // namespace VeskCloud
