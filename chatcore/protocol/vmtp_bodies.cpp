/*
 * Translates VMTP packet bodies between bytes and structs, one function per body type and
 * direction. Decoders walk a BodyReader from front to back and encoders append to a PacketBuffer,
 * so the order of the statements is the wire layout: moving one shifts every field after it.
 * Optional trailing fields are recognised by the bytes that remain, which is why an encoder and
 * its decoder have to change together.
 */
#include "chatcore/protocol/vmtp_bodies.h"

#include <cstdio>

#include "chatcore/protocol/request_signature.h"

namespace VeskCloud {

// The status decides the layout: 13 is followed by the other device, any other non-zero status
// ends the fields read, and 0 brings the user and session fields.
ConnAckBody DecodeConnAck(const uint8_t* body, size_t len) {
  BodyReader r(body, len);
  ConnAckBody out;
  out.status = r.ReadU16();
  if (out.status == 13) {
    out.other_device = r.ReadString();
    return out;
  }
  if (out.status != 0) return out;
  out.user_id = r.ReadString();
  out.session_tag = r.ReadString();
  // With fewer than eight bytes left there is no time, and what remains is read from the cipher
  // flag on.
  if (r.remaining() >= 8) out.connect_time = r.ReadU64();
  if (r.remaining() > 0) {
    out.cipher_flag = r.ReadU8();
    if (out.cipher_flag == 1) out.cipher_key = r.ReadString();
  }
  if (r.remaining() > 0) out.extra = r.ReadString();
  return out;
}

// Layout: 8 signature bytes, 4 of time, topic, target, message id, then payload to the end.
PublishInBody DecodePublishIn(const uint8_t* body, size_t len) {
  BodyReader r(body, len);
  PublishInBody out;
  // A body shorter than its signature has no fields at all.
  if (!r.Skip(8)) r.Skip(r.remaining());
  // A 10-byte body has 2 bytes left after the skip, so time keeps its default.
  if (r.remaining() > 3) out.time = r.ReadU32();
  out.topic = r.ReadString();
  out.target = r.ReadString();
  out.message_id = r.ReadU16();
  out.payload = r.ReadRest(&out.payload_len);
  return out;
}

// Joins seconds and milliseconds into one decimal number; the zero padding keeps the places right.
// Time 1700000000 with millis 7 gives "1700000000007", where plain %u would give "17000000007".
// This holds for millis up to 999.
std::string PubAckInBody::TimeText() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u%03u", static_cast<unsigned>(time),
                static_cast<unsigned>(millis));
  return buf;
}

PubAckInBody DecodePubAckIn(const uint8_t* body, size_t len) {
  BodyReader r(body, len);
  PubAckInBody out;
  out.message_id = r.ReadU16();
  out.time = r.ReadU32();
  out.status = r.ReadU16();
  out.millis = r.ReadU16();
  // The fixed fields take 10 bytes; a body that ends there leaves message_uid unset.
  if (r.remaining() > 0) out.message_uid = r.ReadString();
  return out;
}

QueryAckBody DecodeQueryAck(const uint8_t* body, size_t len) {
  BodyReader r(body, len);
  QueryAckBody out;
  out.message_id = r.ReadU16();
  out.time = r.ReadU32();
  out.status = r.ReadU16();
  out.payload = r.ReadRest(&out.payload_len);
  // Gives callers a single form for "no payload": null with length 0.
  if (out.payload_len == 0) out.payload = nullptr;
  return out;
}

DisconnectInBody DecodeDisconnectIn(const uint8_t* body, size_t len) {
  BodyReader r(body, len);
  DisconnectInBody out;
  out.reason = r.ReadU16();
  if (r.remaining() > 0) out.details = r.ReadString();
  return out;
}

ConnectBody DecodeConnect(const uint8_t* body, size_t len) {
  BodyReader r(body, len);
  ConnectBody out;
  out.protocol_name = r.ReadString();
  out.level = r.ReadU8();
  out.flags = r.ReadU8();
  const uint8_t lo = r.ReadU8();
  const uint8_t hi = r.ReadU8();
  // Low byte first: 0x2C then 0x01 gives 44 + 256 = 300.
  out.keep_alive = static_cast<uint16_t>(lo | (hi << 8));
  out.client_id = r.ReadString();
  // The flags say which strings are present, and they must be read in this order. Flags 0xC2 mean
  // a user name and a password but no will.
  if (out.flags & 0x04) {
    out.will_topic = r.ReadString();
    out.will_message = r.ReadString();
  }
  if (out.flags & 0x80) out.user_name = r.ReadString();
  if (out.flags & 0x40) out.password = r.ReadString();
  return out;
}

// The signature is checked over the whole body and only reported: the fields are filled either
// way, so the caller must test signature_ok. Unlike DecodePublishIn, no time precedes the topic.
RequestBody DecodeRequest(const uint8_t* body, size_t len) {
  RequestBody out;
  out.signature_ok = CheckRequestSignature(body, len);
  BodyReader r(body, len);
  if (!r.Skip(8)) r.Skip(r.remaining());
  out.topic = r.ReadString();
  out.target = r.ReadString();
  out.message_id = r.ReadU16();
  out.payload = r.ReadRest(&out.payload_len);
  return out;
}

uint16_t DecodeU16Body(const uint8_t* body, size_t len) {
  BodyReader r(body, len);
  return r.ReadU16();
}

void EncodeConnAck(const ConnAckFields& f, PacketBuffer& out) {
  out.AppendU16(f.status);
  if (f.status == 13) {
    out.AppendString(f.other_device);
    return;
  }
  if (f.status != 0) return;
  out.AppendString(f.user_id);
  out.AppendString(f.session_tag);
  // Later fields are positional: whatever follows forces the ones before.
  const bool more = f.connect_time.has_value() || f.cipher || !f.extra.empty();
  if (!more) return;
  // A missing time is written as 0 to hold its place; otherwise DecodeConnAck could take the flag
  // and the start of the key for the eight time bytes. It therefore decodes as 0, not as absent.
  out.AppendU64(f.connect_time.value_or(0));
  out.AppendU8(f.cipher ? 1 : 0);
  if (f.cipher) out.AppendString(f.cipher_key);
  out.AppendString(f.extra);
}

void EncodePublishIn(uint32_t time, std::string_view topic, std::string_view target,
                     uint16_t message_id, const uint8_t* payload, size_t payload_len,
                     PacketBuffer& out) {
  // Fills the signature's place, which DecodePublishIn skips without looking at it.
  const uint8_t zero[8] = {};
  out.Append(zero, 8);
  out.AppendU32(time);
  out.AppendString(topic);
  out.AppendString(target);
  out.AppendU16(message_id);
  out.Append(payload, payload_len);
}

void EncodePubAckIn(uint16_t message_id, uint32_t time, uint16_t status, uint16_t millis,
                    std::string_view message_uid, PacketBuffer& out) {
  out.AppendU16(message_id);
  out.AppendU32(time);
  out.AppendU16(status);
  out.AppendU16(millis);
  // Left out when empty, so DecodePubAckIn finds no bytes remaining and reports no uid.
  if (!message_uid.empty()) out.AppendString(message_uid);
}

void EncodeQueryAck(uint16_t message_id, uint32_t time, uint16_t status, const uint8_t* payload,
                    size_t payload_len, PacketBuffer& out) {
  out.AppendU16(message_id);
  out.AppendU32(time);
  out.AppendU16(status);
  out.Append(payload, payload_len);
}

// Details are appended even when empty, though DecodeDisconnectIn also accepts a body that ends
// after the reason.
void EncodeDisconnectIn(uint16_t reason, std::string_view details, PacketBuffer& out) {
  out.AppendU16(reason);
  out.AppendString(details);
}

}  // namespace VeskCloud
