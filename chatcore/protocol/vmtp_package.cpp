/*
 * Builds each outgoing packet in a single buffer. A constructor appends the body behind 12
 * reserved bytes, then the body is padded and encrypted, or scrambled, where it lies, and Frame()
 * writes the header right in front of it once the final length is known. Frame() alone sets ok_,
 * so a build that stops early on a failed buffer reports size() 0 and must not be sent.
 */
#include "chatcore/protocol/vmtp_package.h"

#include <cstring>

#include "chatcore/protocol/protocol_log.h"
#include "chatcore/protocol/request_signature.h"

namespace VeskCloud {

// 300 becomes ac 02: the low seven bits, 0x2c, with the high bit set because more follows, then 2.
// The do-while makes length 0 still produce one byte, and 64 bits need at most ten.
size_t EncodeRemainingLength(uint64_t len, uint8_t* out) {
  size_t n = 0;
  do {
    uint8_t b = static_cast<uint8_t>(len & 0x7F);
    len >>= 7;
    if (len > 0) b |= 0x80;
    out[n++] = b;
  } while (len > 0);
  return n;
}

// The body is not covered. Header 0x32 with length byte 0x18 gives 0x2a.
uint8_t VmtpChecksum(uint8_t header, const uint8_t* len_bytes, size_t n) {
  uint8_t c = header;
  for (size_t i = 0; i < n; ++i) c ^= len_bytes[i];
  return c;
}

uint8_t VmtpHeaderByte(uint8_t type, int qos) {
  // A larger QoS would spill past bits 1 and 2, from 8 on into the type in the upper four bits.
  if (qos < 0 || qos >= 4) qos = 0;
  return static_cast<uint8_t>((type << 4) | (qos << 1));
}

uint16_t NextMessageId(uint16_t& counter) {
  // Without this reset the increment would wrap 65535 to 0, which is not a valid id.
  if (counter >= 65535) counter = 0;
  return ++counter;
}

CVmtpPackage::CVmtpPackage(uint8_t header) : header_(header), buffer_(kPackageInitialCapacity) {
  buffer_.Resize(kHeaderRoom);
}

CVmtpPackage::CVmtpPackage(uint8_t header, size_t body_capacity)
    : header_(header), buffer_(kHeaderRoom + body_capacity) {
  buffer_.Resize(kHeaderRoom);
}

CVmtpPackage CVmtpPackage::Raw(uint8_t header, const uint8_t* body, size_t len,
                               const SessionCipher& cipher) {
  CVmtpPackage p(header, cipher.PaddedSize(len));
  p.buffer_.Append(body, len);
  p.Finish(cipher);
  return p;
}

void CVmtpPackage::Finish(const SessionCipher& cipher) {
  if (buffer_.failed()) return;
  const size_t len = buffer_.size() - kHeaderRoom;
  const size_t padded = cipher.PaddedSize(len);
  if (padded != len) {
    // Padding goes in before encryption, and data() is fetched again after the resize because
    // growing may move the storage.
    if (!buffer_.Resize(kHeaderRoom + padded)) return;
    cipher.WritePadding(buffer_.data() + kHeaderRoom, len);
  }
  cipher.EncryptInPlace(buffer_.data() + kHeaderRoom, padded);
  Frame();
}

// The cipher key arrives in the CONNACK, so CONNECT cannot use it yet. Scrambling keeps the length
// and needs no padding.
void CVmtpPackage::FinishScrambled(bool alt_scramble) {
  if (buffer_.failed()) return;
  SessionCipher::Scramble(buffer_.data() + kHeaderRoom, buffer_.size() - kHeaderRoom, alt_scramble);
  Frame();
}

void CVmtpPackage::Frame() {
  uint8_t len_bytes[10];
  const size_t n = EncodeRemainingLength(buffer_.size() - kHeaderRoom, len_bytes);
  // The header is right-aligned against the body: one length byte gives start 9, ten give 0. As an
  // offset, start_ stays valid when the package is moved.
  start_ = kHeaderRoom - 2 - n;
  uint8_t* p = buffer_.data() + start_;
  p[0] = header_;
  p[1] = VmtpChecksum(header_, len_bytes, n);
  std::memcpy(p + 2, len_bytes, n);
  ok_ = true;
}

std::string VersionTag(std::string_view device_info) {
  std::string tag = "PC-";
  // Replacing "-" leaves the two separators as the only dashes in the tag.
  for (char c : device_info) tag.push_back(c == '-' ? '_' : c);
  tag += "-";
  tag += kProtocolVersion;
  return tag;
}

CVmtpConnect::CVmtpConnect(const ConnectFields& f, bool alt_scramble)
    : CVmtpPackage(VmtpHeaderByte(kVmtpConnect, 2)) {
  PacketBuffer& b = body();
  uint8_t flags = 0x24;
  // The 0x80 and 0x40 bits must agree with the two conditional strings at the end of the body.
  // With both strings and clean set, the flags are 0xe6.
  if (!f.app_key.empty()) flags |= 0x80;
  if (!f.token.empty()) flags |= 0x40;
  if (f.clean) flags |= 0x02;
  b.AppendString(kProtocolName);
  b.AppendU8(kProtocolLevel);
  b.AppendU8(flags);
  // Keep-alive 10, written low byte first unlike every other integer.
  b.AppendU8(0x0A);
  b.AppendU8(0x00);
  b.AppendString(f.client_id.empty() ? std::string_view(kDefaultClientId) : f.client_id);
  const std::string_view will =
      f.will_topic.empty() ? std::string_view(kDefaultWillTopic) : std::string_view(f.will_topic);
  const std::string tag = VersionTag(f.device_info);
  ProtoLog("P-reason-C;;;version;;;%s", tag.c_str());
  b.AppendString(will);
  b.AppendString(tag);
  if (!f.app_key.empty()) b.AppendString(f.app_key);
  if (!f.token.empty()) b.AppendString(f.token);
  FinishScrambled(alt_scramble);
}

CVmtpPublish::CVmtpPublish(uint16_t message_id, const uint8_t* payload, size_t payload_len,
                           std::string_view topic, std::string_view target, int qos,
                           ICallback* command, const SessionCipher& cipher)
    : CVmtpPublish(VmtpHeaderByte(kVmtpPublish, qos), message_id, payload, payload_len, topic,
                   target, command, cipher) {}

CVmtpPublish::CVmtpPublish(uint8_t header, uint16_t message_id, const uint8_t* payload,
                           size_t payload_len, std::string_view topic, std::string_view target,
                           ICallback* command, const SessionCipher& cipher)
    : CVmtpPackage(header), command_(command), message_id_(message_id) {
  PacketBuffer& b = body();
  const size_t start = b.size();
  b.Resize(start + 8);  // signature, zero until signed
  b.AppendString(topic);
  b.AppendString(target);
  b.AppendU16(message_id);
  b.Append(payload, payload_len);
  if (b.failed()) return;
  // Signed before padding and encryption, since the receiver checks the signature on the decrypted
  // body with its padding removed.
  SignRequestBody(b.data() + start, b.size() - start);
  Finish(cipher);
}

CVmtpQuery::CVmtpQuery(uint16_t message_id, const uint8_t* payload, size_t payload_len,
                       std::string_view topic, std::string_view target, ICallback* command,
                       const SessionCipher& cipher)
    : CVmtpPublish(VmtpHeaderByte(kVmtpQuery, 1), message_id, payload, payload_len, topic, target,
                   command, cipher) {}

CVmtpPublishAck::CVmtpPublishAck(uint16_t message_id, const SessionCipher& cipher)
    : CVmtpPackage(VmtpHeaderByte(kVmtpPubAck, 0)) {
  body().AppendU16(message_id);
  Finish(cipher);
}

}  // namespace VeskCloud
