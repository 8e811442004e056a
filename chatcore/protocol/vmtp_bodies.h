// Body layouts of every packet type, both directions. The client decodes
// what the server sends and the local IM service the reverse; the Encode*
// functions build server-to-client bodies for that service.
// All functions are pure and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chatcore/protocol/body_reader.h"
#include "chatcore/protocol/packet_buffer.h"

namespace VeskCloud {

// --- server to client, decoded by the client ---------------------------

struct ConnAckBody {
  uint16_t status = 0;
  std::optional<std::string> user_id;
  std::optional<std::string> session_tag;
  std::optional<uint64_t> connect_time;  // server ms
  uint8_t cipher_flag = 0;
  std::optional<std::string> cipher_key;
  std::optional<std::string> extra;
  std::optional<std::string> other_device;  // status 13 only
};
ConnAckBody DecodeConnAck(const uint8_t* body, size_t len);

struct PublishInBody {
  uint32_t time = 0;  // server seconds
  std::optional<std::string> topic;
  std::optional<std::string> target;
  uint16_t message_id = 0;
  const uint8_t* payload = nullptr;  // points into the body
  size_t payload_len = 0;
};
PublishInBody DecodePublishIn(const uint8_t* body, size_t len);

struct PubAckInBody {
  uint16_t message_id = 0;
  uint32_t time = 0;
  uint16_t status = 0;
  uint16_t millis = 0;
  std::optional<std::string> message_uid;
  // Seconds then the milliseconds as three digits: the time in ms as text.
  std::string TimeText() const;
};
PubAckInBody DecodePubAckIn(const uint8_t* body, size_t len);

struct QueryAckBody {
  uint16_t message_id = 0;
  uint32_t time = 0;
  uint16_t status = 0;
  const uint8_t* payload = nullptr;
  size_t payload_len = 0;
  std::string TimeText() const { return std::to_string(time); }
};
QueryAckBody DecodeQueryAck(const uint8_t* body, size_t len);

struct DisconnectInBody {
  uint16_t reason = 0;
  std::optional<std::string> details;
};
DisconnectInBody DecodeDisconnectIn(const uint8_t* body, size_t len);

// --- client to server, decoded by the local IM service ------------------

struct ConnectBody {
  std::optional<std::string> protocol_name;
  uint8_t level = 0;
  uint8_t flags = 0;
  uint16_t keep_alive = 0;  // decoded low byte first
  std::optional<std::string> client_id;
  std::optional<std::string> will_topic;
  std::optional<std::string> will_message;
  std::optional<std::string> user_name;
  std::optional<std::string> password;
  bool clean() const { return (flags & 0x02) != 0; }
};
ConnectBody DecodeConnect(const uint8_t* body, size_t len);

// Outgoing PUBLISH and QUERY share the layout.
struct RequestBody {
  bool signature_ok = false;
  std::optional<std::string> topic;
  std::optional<std::string> target;
  uint16_t message_id = 0;
  const uint8_t* payload = nullptr;
  size_t payload_len = 0;
};
RequestBody DecodeRequest(const uint8_t* body, size_t len);

// PUBACK (out), QUERYCON and DISCONNECT (out): one 16-bit value.
uint16_t DecodeU16Body(const uint8_t* body, size_t len);

// --- server-to-client body writers (local IM service) -------------------

struct ConnAckFields {
  uint16_t status = 0;
  std::string user_id;
  std::string session_tag;
  std::optional<uint64_t> connect_time;
  bool cipher = false;  // announce cipher kind 1 with cipher_key
  std::string cipher_key;
  std::string extra;
  std::string other_device;  // status 13
};
void EncodeConnAck(const ConnAckFields& f, PacketBuffer& out);
void EncodePublishIn(uint32_t time, std::string_view topic, std::string_view target,
                     uint16_t message_id, const uint8_t* payload, size_t payload_len,
                     PacketBuffer& out);
void EncodePubAckIn(uint16_t message_id, uint32_t time, uint16_t status, uint16_t millis,
                    std::string_view message_uid, PacketBuffer& out);
void EncodeQueryAck(uint16_t message_id, uint32_t time, uint16_t status, const uint8_t* payload,
                    size_t payload_len, PacketBuffer& out);
void EncodeDisconnectIn(uint16_t reason, std::string_view details, PacketBuffer& out);

}  // namespace VeskCloud
