/*
 * Pins the exact bytes of the outgoing packets and checks that the receiving side can read them.
 * Small helpers such as the length encoding and the id counter are tested at their boundaries, and
 * whole packets are compared with fixed hex. Other packets have their cipher undone and go through
 * the decoders of the local IM service. Where a test skips three bytes to reach the body, it
 * relies on a body under 128 bytes, which needs one length byte.
 */
#include "chatcore/protocol/vmtp_package.h"

#include <gtest/gtest.h>

#include "chatcore/protocol/request_signature.h"
#include "chatcore/protocol/testing/test_util.h"
#include "chatcore/protocol/vmtp_bodies.h"

namespace VeskCloud {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

// Copies the bytes, so the result stays usable after a temporary package is gone. A failed build
// gives an empty vector.
std::vector<uint8_t> Packet(const CVmtpPackage& p) { return {p.data(), p.data() + p.size()}; }

// The lengths sit on both sides of the points where another byte is needed: 127 and 128, 16383 and
// 16384.
TEST(RemainingLength, EncodesSevenBitGroupsLeastSignificantFirst) {
  struct Case {
    uint64_t len;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "80 01"},
      {16383, "ff 7f"},
      {16384, "80 80 01"},
      {2097152, "80 80 80 01"},
      {268435456, "80 80 80 80 01"},  // no four-byte limit
  };
  for (const Case& c : cases) {
    uint8_t out[10];
    const size_t n = EncodeRemainingLength(c.len, out);
    EXPECT_EQ(ToHex(out, n), ToHex(Hex(c.hex))) << c.len;
  }
}

TEST(Framing, FixedHeaderBytes) {
  SessionCipher plain;  // kind 0
  EXPECT_EQ(ToHex(kPingReqPacket, 3), "c0 c0 00");
  // The ping constant is written out by hand, so it is compared with what the general framing
  // produces.
  EXPECT_EQ(ToHex(Packet(CVmtpPackage::Raw(0xC0, nullptr, 0, plain))), "c0 c0 00");

  // An empty body: checksum equals the header byte, one length byte 0.
  auto empty = Packet(CVmtpPackage::Raw(0x40, nullptr, 0, plain));
  EXPECT_EQ(ToHex(empty), "40 40 00");

  // 128 bytes: length 80 01 and checksum header ^ 0x80 ^ 0x01.
  std::vector<uint8_t> body(128, 0);
  auto p128 = Packet(CVmtpPackage::Raw(0x40, body.data(), body.size(), plain));
  ASSERT_EQ(p128.size(), 4u + 128u);
  EXPECT_EQ(ToHex(p128.data(), 4), "40 c1 80 01");
  // Kind 0 scrambles: zero bytes become the key bytes.
  EXPECT_EQ(ToHex(p128.data() + 4, 9), "5a 3c 96 e1 27 4b d8 0f 5a");
}

TEST(Framing, HeaderBytesPerType) {
  EXPECT_EQ(VmtpHeaderByte(kVmtpPublish, 0), 0x30);
  EXPECT_EQ(VmtpHeaderByte(kVmtpPublish, 1), 0x32);
  EXPECT_EQ(VmtpHeaderByte(kVmtpPublish, 2), 0x34);
  EXPECT_EQ(VmtpHeaderByte(kVmtpPublish, 4), 0x30);  // QoS 4 or more is written as 0
  SessionCipher c;
  // A query takes no QoS argument: type 5 with the fixed QoS 1 gives 0x52.
  EXPECT_EQ(CVmtpQuery(1, nullptr, 0, "t", "", nullptr, c).header(), 0x52);
  EXPECT_EQ(CVmtpPublishAck(1, c).header(), 0x40);
  EXPECT_EQ(CVmtpQueryCon(1, c).header(), 0x70);
  EXPECT_EQ(CVmtpDisconnect(4, c).header(), 0xE0);
}

// A body that already fills whole blocks still grows by 16, so 32 becomes 48. The last byte of a
// decrypted body can then always be read as the padding count.
TEST(Framing, AesPadsAFullBlockOntoAMultipleOfSixteen) {
  SessionCipher aes;
  aes.Set(1, "0123456789abcdef");
  std::vector<uint8_t> body(32, 0x41);
  CVmtpPackage p = CVmtpPackage::Raw(0x40, body.data(), body.size(), aes);
  ASSERT_EQ(p.size(), 3u + 48u);
  EXPECT_EQ(p.data()[2], 48);
  EXPECT_EQ(p.data()[1], 0x40 ^ 48);
  std::vector<uint8_t> sent(p.data() + 3, p.data() + p.size());
  // Decrypting with the bare block cipher keeps the padding in view, which the session cipher
  // would strip.
  AesEcb128 raw(reinterpret_cast<const uint8_t*>("0123456789abcdef"));
  ASSERT_TRUE(raw.Decrypt(sent.data(), sent.data(), sent.size()));
  EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 32), body);
  EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 32, sent.end()), std::vector<uint8_t>(16, 0x10));
  // 5 bytes get 11 bytes of value 11.
  std::vector<uint8_t> five(5, 1);
  CVmtpPackage p5 = CVmtpPackage::Raw(0x40, five.data(), five.size(), aes);
  std::vector<uint8_t> s5(p5.data() + 3, p5.data() + p5.size());
  ASSERT_EQ(s5.size(), 16u);
  raw.Decrypt(s5.data(), s5.data(), 16);
  EXPECT_EQ(s5[15], 11);
  EXPECT_EQ(s5[5], 11);
}

TEST(MessageId, SkipsZeroAfter65535) {
  uint16_t counter = 0;
  EXPECT_EQ(NextMessageId(counter), 1);
  counter = 65534;
  EXPECT_EQ(NextMessageId(counter), 65535);
  EXPECT_EQ(NextMessageId(counter), 1);
  EXPECT_EQ(NextMessageId(counter), 2);
}

// The body has 24 bytes: signature 8, topic 2+6, target 2+2, id 2 and payload 2. That gives length
// byte 0x18 and checksum 0x32 ^ 0x18 = 0x2a.
TEST(Publish, GoldenBytesWithSignature) {
  SessionCipher c;
  const uint8_t payload[] = {0x08, 0x01};
  CVmtpPublish p(0x0102, payload, 2, "ppMsgP", "u1", 1, nullptr, c);
  EXPECT_EQ(ToHex(Packet(p)),
            ToHex(Hex("32 2a 18 3c59a2821028ef6c5a3ae6916a38bf5f5a3ee3d02649d00e")));
  EXPECT_EQ(p.message_id(), 0x0102);
}

TEST(Publish, ServerSideDecodeRoundTrip) {
  SessionCipher aes;
  aes.Set(1, "k1k2k3k4k5k6k7k8extra");
  const auto payload = Bytes("payload-bytes");
  int marker = 0;
  // Any distinct address will do, as the pointer is compared but never called through.
  ICallback* cmd = reinterpret_cast<ICallback*>(&marker);
  CVmtpQuery q(77, payload.data(), payload.size(), "qryHis", "", cmd, aes);
  EXPECT_EQ(q.command(), cmd);
  std::vector<uint8_t> body(q.data() + 3, q.data() + q.size());
  ASSERT_EQ(body.size() % 16, 0u);
  // The body is 33 bytes, padded to 48. The returned length leaves the padding out; decoding all
  // 48 would count it as payload.
  const size_t len = aes.DecryptInPlace(body.data(), body.size());
  RequestBody r = DecodeRequest(body.data(), len);
  EXPECT_TRUE(r.signature_ok);
  EXPECT_EQ(r.topic, "qryHis");
  EXPECT_FALSE(r.target.has_value());  // empty target is written as 00 00
  EXPECT_EQ(r.message_id, 77);
  EXPECT_EQ(std::vector<uint8_t>(r.payload, r.payload + r.payload_len), payload);
  // Byte 9 lies just behind the 8-byte signature. It is the low byte of the topic length, which
  // changes from 6 to 7.
  body[9] ^= 1;  // any change breaks the signature
  EXPECT_FALSE(DecodeRequest(body.data(), len).signature_ok);
}

TEST(Connect, GoldenBodyAllFields) {
  // The recorder must exist before the packet is built, because the constructor writes the version
  // line.
  testing::LogRecorder log;
  ConnectFields f;
  f.will_topic = "app";
  f.client_id = "d";
  f.app_key = "k";
  f.token = "t";
  f.device_info = "a-b|c";
  f.clean = true;
  CVmtpConnect p(f, false);
  auto bytes = Packet(p);
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(bytes[0], 0x14);
  std::vector<uint8_t> body(bytes.begin() + 3, bytes.end());
  // The scramble is its own inverse: applying the same key again restores the body.
  SessionCipher::Scramble(body.data(), body.size(), false);
  EXPECT_EQ(ToHex(body), ToHex(Hex("0006 51586c6f7564 03 e6 0a00 0001 64 0003 617070"
                                   "000e 50432d615f627c632d322e392e34 0001 6b 0001 74")));
  EXPECT_TRUE(log.Has("P-reason-C;;;version;;;PC-a_b|c-2.9.4"));
}

TEST(Connect, DefaultsAndScrambleKeyChoice) {
  CVmtpConnect def(ConnectFields{}, false);
  CVmtpConnect alt(ConnectFields{}, true);
  for (auto* p : {&def, &alt}) {
    std::vector<uint8_t> body(p->data() + 3, p->data() + p->size());
    SessionCipher::Scramble(body.data(), body.size(), p == &alt);
    ConnectBody c = DecodeConnect(body.data(), body.size());
    EXPECT_EQ(c.protocol_name, "QXloud");
    EXPECT_EQ(c.level, 3);
    EXPECT_EQ(c.flags, 0x24);
    EXPECT_EQ(c.keep_alive, 10);
    EXPECT_EQ(c.client_id, "RveskCloud");
    EXPECT_EQ(c.will_topic, "CONNECT");
    EXPECT_EQ(c.will_message, "PC--2.9.4");
    // With app key and token empty, their flag bits stay clear and neither string is written.
    EXPECT_FALSE(c.user_name.has_value());
    EXPECT_FALSE(c.password.has_value());
  }
  // The body starts with the high byte of the protocol name's length, 0, so the first scrambled
  // byte is the first key byte itself.
  EXPECT_EQ(def.data()[3], 0x00 ^ 0x5a);
  EXPECT_EQ(alt.data()[3], 0x00 ^ 0xa7);
}

// Checks the MD5 behind the request signature against the published test values. The 80-digit
// input is longer than one 64-byte block, so carrying state from block to block is covered too.
TEST(Signature, Rfc1321Vectors) {
  struct Case {
    const char* in;
    const char* md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    const std::string s = c.in;
    EXPECT_EQ(Md5Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()), c.md5) << s;
  }
}

}  // namespace
}  // namespace VeskCloud
