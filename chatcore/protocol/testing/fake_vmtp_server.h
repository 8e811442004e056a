// A scriptable VMTP server on 127.0.0.1 for the connection tests: answers
// CONNECT, pings, publishes and queries as its options say, records what it
// received with timestamps, and can push DISCONNECT or close the link.
// Runs one thread of its own (the shared server loop's); every method may be
// called from the test thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "chatcore/protocol/received_packet.h"
#include "chatcore/protocol/testing/vmtp_loop.h"
#include "chatcore/protocol/vmtp_bodies.h"

namespace VeskCloud::testing {

struct FakeServerOptions {
  bool send_connack = true;
  int connack_delay_ms = 0;
  uint16_t connack_status = 0;
  std::string user_id = "user1";
  std::string session_tag = "tag-1";
  std::string other_device = "pc:elsewhere";
  bool cipher = false;
  std::string cipher_key = "k3y-0123456789ab";
  bool alt_scramble = false;
  bool answer_pings = true;
  bool answer_queries = true;
  bool ack_publishes = true;
  // Close the link once a DISCONNECT arrives, as a real server does.
  bool close_on_disconnect = true;
  uint16_t ack_status = 0;
  std::string ack_uid = "UID-7";
  std::vector<uint8_t> query_answer = {0x08, 0x01};
  // Queries whose topic is large_topic get a QUERYACK with this many payload
  // bytes, written in pieces of piece_bytes every piece_delay_ms.
  std::string large_topic = "qryLarge";
  size_t large_bytes = 200 * 1024;
  size_t piece_bytes = 4096;
  int piece_delay_ms = 100;
};

struct ServerEvent {
  uint64_t at_ms = 0;  // monotonic
  int type = 0;        // packet type, or 0 for "connection accepted"
  uint16_t id = 0;     // message id, or DISCONNECT reason
  std::string topic;
  std::string detail;  // CONNECT: "client|user|password|will message"
  bool signature_ok = false;
  std::vector<uint8_t> payload;
};

class FakeVmtpServer {
 public:
  explicit FakeVmtpServer(FakeServerOptions options = {});
  ~FakeVmtpServer();

  uint16_t port() const { return port_; }
  std::vector<ServerEvent> events() const;
  // Waits until an event of the type has been seen count times.
  bool WaitForType(int type, int count, int timeout_ms) const;
  int CountType(int type) const;

  void PushDisconnect(uint16_t reason, const std::string& details);
  void CloseLinks();
  // Sends a PUBLISH to every client (message id as given).
  void PushPublish(int qos, bool dup, uint16_t id, const std::string& topic,
                   const std::vector<uint8_t>& payload);
  // Writes raw bytes to every client (for corrupt streams).
  void PushRaw(const std::vector<uint8_t>& bytes);
  void Stop();

 private:
  // The answering policy; runs on the loop thread.
  class Answers : public vmtploop::Policy {
   public:
    explicit Answers(FakeVmtpServer& owner) : owner_(owner) {}
    void OnOpen(vmtploop::Session& s) override;
    void OnPacket(vmtploop::Session& s, ReceivedPacket& p) override;

   private:
    FakeVmtpServer& owner_;
  };
  void SendConnAck(vmtploop::Session& s);
  void Write(vmtploop::Session& s, uint8_t header, const PacketBuffer& body,
             vmtploop::Pace pace = {});
  void Record(ServerEvent e);

  FakeServerOptions options_;
  Answers answers_{*this};
  vmtploop::VmtpLoop loop_{answers_};
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ServerEvent> events_;  // guarded by mutex_
};

// A local port on which nothing listens (connects are refused).
uint16_t RefusingPort();

}  // namespace VeskCloud::testing
