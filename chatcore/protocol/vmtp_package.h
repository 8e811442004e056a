// Outgoing packet builders. Each builder produces the finished packet bytes
// (header, checksum, remaining length, transformed body) on construction;
// the caller writes data()/size() to the socket. Any thread may build; the
// cipher passed in must stay unchanged during construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "chatcore/protocol/packet_buffer.h"
#include "chatcore/protocol/session_cipher.h"
#include "chatcore/protocol/vmtp_constants.h"

namespace VeskCloud {

class ICallback;

// Remaining-length encoding (7 bits per byte, least significant first).
// Writes into out (at least 10 bytes) and returns the byte count.
size_t EncodeRemainingLength(uint64_t len, uint8_t* out);
// Header byte XOR every length byte.
uint8_t VmtpChecksum(uint8_t header, const uint8_t* len_bytes, size_t n);
// Outgoing header byte; a QoS of 4 or more is written as 0.
uint8_t VmtpHeaderByte(uint8_t type, int qos);

inline constexpr uint8_t kPingReqPacket[3] = {0xC0, 0xC0, 0x00};
inline constexpr uint8_t kPingRespPacket[3] = {0xD0, 0xD0, 0x00};

// Advances a per-connection message id counter: ids run 1..65535, never 0.
uint16_t NextMessageId(uint16_t& counter);

class CVmtpPackage {
 public:
  virtual ~CVmtpPackage() = default;
  CVmtpPackage(const CVmtpPackage&) = delete;
  CVmtpPackage& operator=(const CVmtpPackage&) = delete;

  const uint8_t* data() const { return buffer_.data() + start_; }
  size_t size() const { return ok_ ? buffer_.size() - start_ : 0; }
  bool ok() const { return ok_; }
  uint8_t header() const { return header_; }
  // Length of the body as sent (after padding and cipher).
  size_t body_size() const { return ok_ ? buffer_.size() - kHeaderRoom : 0; }

  // Generic framing of a ready body, used by the local IM service for the
  // server-to-client packets.
  static CVmtpPackage Raw(uint8_t header, const uint8_t* body, size_t len,
                          const SessionCipher& cipher);

  CVmtpPackage(CVmtpPackage&&) = default;

 protected:
  // Room kept in front of the body for header, checksum and up to 10
  // length bytes, so the body is transformed where it was written.
  static constexpr size_t kHeaderRoom = 12;

  explicit CVmtpPackage(uint8_t header);
  // With room for a body of `body_capacity` bytes (after padding) from the
  // start, so framing a ready body never grows the buffer.
  CVmtpPackage(uint8_t header, size_t body_capacity);
  PacketBuffer& body() { return buffer_; }
  // Pads, transforms and frames what was appended after the header room.
  void Finish(const SessionCipher& cipher);
  // CONNECT: kind-0 scramble whatever the connection's cipher.
  void FinishScrambled(bool alt_scramble);

 private:
  void Frame();

  uint8_t header_;
  PacketBuffer buffer_;
  size_t start_ = 0;
  bool ok_ = false;
};

struct ConnectFields {
  std::string will_topic;  // application name; "CONNECT" when empty
  std::string client_id;   // device id; "RveskCloud" when empty
  std::string app_key;
  std::string token;
  std::string device_info;  // "manufacturer|model|os|network|operator" or empty
  bool clean = false;
};

// "PC-" + device information (every "-" made "_") + "-" + "2.9.4".
std::string VersionTag(std::string_view device_info);

class CVmtpConnect : public CVmtpPackage {
 public:
  CVmtpConnect(const ConnectFields& fields, bool alt_scramble);
};

class CVmtpPublish : public CVmtpPackage {
 public:
  CVmtpPublish(uint16_t message_id, const uint8_t* payload, size_t payload_len,
               std::string_view topic, std::string_view target, int qos, ICallback* command,
               const SessionCipher& cipher);
  ICallback* command() const { return command_; }
  uint16_t message_id() const { return message_id_; }

 protected:
  CVmtpPublish(uint8_t header, uint16_t message_id, const uint8_t* payload, size_t payload_len,
               std::string_view topic, std::string_view target, ICallback* command,
               const SessionCipher& cipher);

 private:
  ICallback* command_;  // not owned
  uint16_t message_id_;
};

class CVmtpQuery : public CVmtpPublish {
 public:
  CVmtpQuery(uint16_t message_id, const uint8_t* payload, size_t payload_len,
             std::string_view topic, std::string_view target, ICallback* command,
             const SessionCipher& cipher);
};

class CVmtpPublishAck : public CVmtpPackage {
 public:
  CVmtpPublishAck(uint16_t message_id, const SessionCipher& cipher);
};

// A packet whose body is one 16-bit value: QUERYCON (message id) and
// DISCONNECT (reason).
template <uint8_t Type>
class CVmtpSimpleAck : public CVmtpPackage {
 public:
  CVmtpSimpleAck(uint16_t value, const SessionCipher& cipher)
      : CVmtpPackage(static_cast<uint8_t>(Type << 4)) {
    body().AppendU16(value);
    Finish(cipher);
  }
};

using CVmtpQueryCon = CVmtpSimpleAck<kVmtpQueryCon>;
using CVmtpDisconnect = CVmtpSimpleAck<kVmtpDisconnect>;

}  // namespace VeskCloud
