// A bare VMTP client for tests of the local IM service, built from the
// protocol library's packet builders and body readers: signs in, sends
// PUBLISH and QUERY with raw payloads, and waits for what comes back. What
// arrives while the test waits for something else is kept for later waits.
//
// Threads: one owner (the test's thread); not shared.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "chatcore/platform/os_socket.h"
#include "chatcore/protocol/packet_reader.h"
#include "chatcore/protocol/session_cipher.h"

namespace VeskCloud::testing {

// One packet from the service, its body read by type.
struct Incoming {
  int type = 0;
  bool dup = false;
  int qos = 0;
  std::uint16_t id = 0;      // message id
  std::uint16_t status = 0;  // CONNACK, PUBACK, QUERYACK
  std::uint32_t time = 0;    // seconds
  std::uint16_t millis = 0;  // PUBACK
  std::string topic;         // PUBLISH
  std::string target;        // PUBLISH
  std::string uid;           // PUBACK
  std::string user_id;       // CONNACK
  std::string payload;
};

class VmtpTestClient {
 public:
  explicit VmtpTestClient(std::uint16_t port);
  ~VmtpTestClient();
  VmtpTestClient(const VmtpTestClient&) = delete;
  VmtpTestClient& operator=(const VmtpTestClient&) = delete;

  bool connected() const { return socket_ != VeskCloud::os::kInvalidSocket; }
  // CONNECT with the token; true once CONNACK 0 arrived.
  bool SignIn(const std::string& token, const std::string& app_key = "k1");
  // Returns the message id used.
  std::uint16_t Publish(const std::string& topic, const std::string& target,
                        const std::string& payload, int qos = 1);
  std::uint16_t Query(const std::string& topic, const std::string& target,
                      const std::string& payload);
  bool SendRaw(const std::string& bytes);

  // The first packet of `type` (and `topic`, for PUBLISH, when not empty)
  // within the time, earlier non-matching packets staying queued.
  std::optional<Incoming> WaitFor(int type, const std::string& topic = "", int timeout_ms = 3000);
  // The acknowledgement of message id `id` (PUBACK or QUERYACK).
  std::optional<Incoming> WaitForAck(int type, std::uint16_t id, int timeout_ms = 3000);
  // True when the service ended the link within the time.
  bool WaitClosed(int timeout_ms = 3000);
  // Packets received and not yet taken.
  std::size_t queued() const { return queue_.size(); }

 private:
  bool ReadSome(int timeout_ms);  // false on time-out or end
  std::optional<Incoming> Take(int type, const std::string& topic, int id);

  VeskCloud::os::SocketHandle socket_ = VeskCloud::os::kInvalidSocket;
  VeskCloud::PacketReader reader_;
  VeskCloud::SessionCipher cipher_;
  std::deque<Incoming> queue_;
  std::uint16_t next_id_ = 0;
  bool closed_ = false;
};

}  // namespace VeskCloud::testing
