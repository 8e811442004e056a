// The VMTP side of the local IM service: accepts the client's TCP links,
// answers CONNECT, PINGREQ, PUBLISH and QUERY, relays chat messages between
// connected users, and applies the fault switches to what it writes.
//
// Threads: the shared server loop's thread (owned through VmtpServer) runs
// every socket and every callback here. The command thread reaches it only
// through Post(), which queues an action and wakes the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "chatcore/protocol/received_packet.h"
#include "tools/imserver/imserver_state.h"
#include "tools/vmtp_loop/vmtp_loop.h"

namespace imserver {

class VmtpServer : private vmtploop::Policy {
 public:
  VmtpServer(const UserTable& users, FaultSwitches& faults);
  ~VmtpServer() override;

  int Listen(const std::string& ip, std::uint16_t port);
  std::uint16_t port() const { return loop_.port(); }
  void Start();
  void Stop();

  // Any thread: runs `action` on the loop thread soon.
  void Post(std::function<void()> action) { loop_.Post(std::move(action)); }

  // Loop thread only (use through Post).
  void CloseAll();
  void DisconnectAll(std::uint16_t reason, const std::string& details);
  std::size_t connection_count() const { return loop_.session_count(); }

 private:
  // Per link, kept in the session's context.
  struct Conn {
    std::string user_id;  // set once CONNACK 0 went out
    // A CONNACK held back by the delay switch, and the key it switches to.
    std::string connack_packet;
    std::string connack_key;
    std::string connack_user;
  };

  void OnOpen(vmtploop::Session& s) override;
  void OnPacket(vmtploop::Session& s, VeskCloud::ReceivedPacket& p) override;
  void OnClose(vmtploop::Session& s) override;
  static Conn& ConnOf(vmtploop::Session& s) { return *static_cast<Conn*>(s.context); }

  void OnConnect(vmtploop::Session& s, const std::uint8_t* body, std::size_t len);
  void OnPublish(vmtploop::Session& s, const VeskCloud::ReceivedPacket& p);
  void OnQuery(vmtploop::Session& s, const VeskCloud::ReceivedPacket& p);
  void SendConnAck(vmtploop::Session& s);
  // Frames `body` with the link's cipher and queues it, applying the write
  // switches.
  void Queue(vmtploop::Session& s, std::uint8_t header, const std::string& body, bool big = false);
  void QueueBytes(vmtploop::Session& s, std::string bytes, bool big);
  void Relay(vmtploop::Session& from, const std::string& topic, const std::string& target,
             const VeskCloud::ReceivedPacket& p, std::size_t payload_off, std::size_t payload_len);

  const UserTable& users_;
  FaultSwitches& faults_;
  std::uint16_t next_message_id_ = 0;  // loop thread
  vmtploop::VmtpLoop loop_{*this};
};

}  // namespace imserver
