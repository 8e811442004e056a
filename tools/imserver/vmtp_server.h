// The VMTP side of the local IM service: accepts the client's TCP links,
// answers CONNECT, PINGREQ, PUBLISH and QUERY, relays chat messages between
// connected users, and applies the fault switches to what it writes.
//
// Threads: one loop thread (owned by VmtpServer) runs every socket. The
// command thread reaches it only through Post(), which queues an action and
// wakes the loop.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chatcore/platform/os_socket.h"
#include "chatcore/platform/os_thread.h"
#include "chatcore/protocol/packet_reader.h"
#include "chatcore/protocol/session_cipher.h"
#include "tools/imserver/imserver_state.h"

namespace imserver {

class VmtpServer {
 public:
  VmtpServer(const UserTable& users, FaultSwitches& faults);
  ~VmtpServer();

  int Listen(const std::string& ip, std::uint16_t port);
  std::uint16_t port() const { return port_; }
  void Start();
  void Stop();

  // Any thread: runs `action` on the loop thread soon.
  void Post(std::function<void()> action);

  // Loop thread only (use through Post).
  void CloseAll();
  void DisconnectAll(std::uint16_t reason, const std::string& details);
  std::size_t connection_count() const { return conns_.size(); }

 private:
  struct Segment {
    std::string bytes;
    std::size_t sent = 0;
    std::size_t chunk = 0;  // 0: as much as the socket takes
    int gap_ms = 0;
  };
  struct Conn {
    int id = 0;
    VeskCloud::os::SocketHandle socket = VeskCloud::os::kInvalidSocket;
    VeskCloud::PacketReader reader;
    VeskCloud::SessionCipher cipher;
    std::string user_id;  // set once CONNACK 0 went out
    std::deque<Segment> out;
    std::uint64_t next_write_ms = 0;
    bool close_after_flush = false;
    bool dead = false;
    // A CONNACK held back by the delay switch, and the key it switches to.
    std::uint64_t connack_due_ms = 0;
    std::string connack_packet;
    std::string connack_key;
    std::string connack_user;
  };

  void Run();
  void Accept();
  void ReadFrom(Conn& c);
  void WriteTo(Conn& c, std::uint64_t now);
  void Dispatch(Conn& c, VeskCloud::ReceivedPacket& p);
  void OnConnect(Conn& c, const std::uint8_t* body, std::size_t len);
  void OnPublish(Conn& c, const VeskCloud::ReceivedPacket& p);
  void OnQuery(Conn& c, const VeskCloud::ReceivedPacket& p);
  void SendConnAck(Conn& c);
  // Frames `body` with the connection's cipher and queues it.
  void Queue(Conn& c, std::uint8_t header, const std::string& body, bool big = false);
  void QueueBytes(Conn& c, std::string bytes, bool big);
  void Relay(Conn& from, const std::string& topic, const std::string& target,
             const VeskCloud::ReceivedPacket& p, std::size_t payload_off, std::size_t payload_len);
  void Close(Conn& c);

  const UserTable& users_;
  FaultSwitches& faults_;
  VeskCloud::os::SocketHandle listener_ = VeskCloud::os::kInvalidSocket;
  std::uint16_t port_ = 0;
  bool stop_ = false;  // loop thread
  int next_id_ = 1;
  std::uint16_t next_message_id_ = 0;
  std::map<int, std::unique_ptr<Conn>> conns_;
  std::mutex post_mu_;
  std::vector<std::function<void()>> posted_;  // guarded by post_mu_
  VeskCloud::os::Waker waker_;
  VeskCloud::os::Thread thread_;
};

}  // namespace imserver
