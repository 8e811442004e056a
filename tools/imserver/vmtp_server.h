// The VMTP side of the local IM service: authenticates links, hands the
// requests of signed-in users to the service, writes its answers and pushes,
// and applies the fault switches to what it writes. A link that sends a
// malformed packet is closed alone, with a line on standard error.
//
// Threads: the shared server loop's thread (owned through VmtpServer) runs
// every socket and every callback here. The command thread reaches it only
// through Post(), which queues an action and wakes the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "chatcore/protocol/received_packet.h"
#include "chatcore/protocol/testing/vmtp_loop.h"
#include "tools/imserver/im_service.h"
#include "tools/imserver/imserver_state.h"

namespace imserver {

class VmtpServer : private vmtploop::Policy, private Outbox {
 public:
  VmtpServer(const UserTable& users, FaultSwitches& faults);
  ~VmtpServer() override;

  // Before Start: opens the message file (empty: memory only).
  bool Open(const std::string& data_path, std::string* error) {
    return service_.Open(data_path, error);
  }
  int Listen(const std::string& ip, std::uint16_t port);
  std::uint16_t port() const { return loop_.port(); }
  void Start();
  void Stop();

  // Any thread: runs `action` on the loop thread soon.
  void Post(std::function<void()> action) { loop_.Post(std::move(action)); }

  // Loop thread only (use through Post).
  void CloseAll();
  // Off: the VMTP port refuses new TCP connects (accepted links stay); on: it
  // accepts again. Returns 0 or the system error.
  int SetAccepting(bool on) { return loop_.SetAccepting(on); }
  void DisconnectAll(std::uint16_t reason, const std::string& details);
  std::size_t connection_count() const { return loop_.session_count(); }
  ImService& service() { return service_; }

 private:
  // Per link, kept in the session's context.
  struct Conn {
    std::string user_id;  // set once CONNACK 0 went out
    // A CONNACK held back by the delay switch, and the key it switches to.
    std::string connack_packet;
    std::string connack_key;
    std::string connack_user;
    std::uint16_t next_message_id = 0;
  };

  void OnOpen(vmtploop::Session& s) override;
  void OnPacket(vmtploop::Session& s, VeskCloud::ReceivedPacket& p) override;
  bool OnStreamReset(vmtploop::Session& s) override;
  void OnOutputOverflow(vmtploop::Session& s, std::size_t queued_bytes) override;
  void OnAcceptPaused(int error, int pause_ms) override;
  void OnClose(vmtploop::Session& s) override;
  void Publish(std::uint64_t session, bool dup, std::uint16_t message_id, const std::string& topic,
               const std::string& target, const std::string& payload) override;
  void PubAck(std::uint64_t session, bool dup, std::uint16_t message_id, std::uint16_t status,
              std::int64_t time_ms, const std::string& uid) override;
  void QueryAck(std::uint64_t session, std::uint16_t message_id, std::uint16_t status,
                const std::string& payload) override;
  std::uint16_t NextMessageId(std::uint64_t session) override;
  void Malformed(vmtploop::Session& s, const char* what);
  static Conn& ConnOf(vmtploop::Session& s) { return *static_cast<Conn*>(s.context); }

  void OnConnect(vmtploop::Session& s, const std::uint8_t* body, std::size_t len);
  void OnRequest(vmtploop::Session& s, const VeskCloud::ReceivedPacket& p);
  void SendConnAck(vmtploop::Session& s);
  // Frames `body` with the link's cipher and queues it, applying the write
  // switches.
  void Queue(vmtploop::Session& s, std::uint8_t header, const std::string& body, bool big = false);
  void QueueBytes(vmtploop::Session& s, std::string bytes, bool big);

  const UserTable& users_;
  FaultSwitches& faults_;
  ImService service_;
  vmtploop::VmtpLoop loop_{*this};
};

}  // namespace imserver
