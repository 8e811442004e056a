// The protocol socket of one connection: CONNECT/CONNACK, pings and pongs,
// the waiting table of requests, incoming packets and the reports of
// connection codes. Worker-thread methods run on the channel's worker;
// Send* methods may run on callers' threads (they take the send lock).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chatcore/protocol/engine_hooks.h"
#include "chatcore/protocol/navi_record.h"
#include "chatcore/protocol/packet_reader.h"
#include "chatcore/protocol/session_cipher.h"
#include "chatcore/protocol/tcp_socket.h"

namespace VeskCloud {

class ConnectionChannel;
struct ReceivedPacket;

// A request waiting for its PUBACK or QUERYACK. The entry owns the command:
// whoever takes the entry out of the table (answer, time-out, the socket's
// end) gives it its result outside the table's lock and then frees it.
struct CVmtpSendWaitting {
  uint64_t send_ms = 0;  // local monotonic time of the write
  std::unique_ptr<ICallback> command;
  std::string topic;
};

// What a send could not hand over while locks were held; the caller acts
// on it after releasing them.
struct SendOutcome {
  int command_code = -1;               // >= 0: give `command` this result now, then free it
  std::unique_ptr<ICallback> command;  // handed back when not parked in the table
  int report_code = 0;                 // != 0: report through the connection code report
};

class CQxSocket : public TcpSocket {
 public:
  enum VmtpState { kNotConnected = 0, kConnectSent = 1, kConnAckReceived = 2 };

  CQxSocket(ConnectionChannel* channel, const ServerAddress& address, uint32_t generation);
  ~CQxSocket() override;

  const ServerAddress& address() const { return address_; }
  uint32_t generation() const { return generation_; }

  // Race bookkeeping (worker thread).
  enum class Attempt { kPending, kConnected, kFailed };
  Attempt attempt() const { return attempt_; }
  int attempt_error() const { return attempt_error_; }
  void FailAttempt(int wsa_error) {
    attempt_ = Attempt::kFailed;
    attempt_error_ = wsa_error;
  }

  // Sends (any thread; the send lock is taken inside).
  void SendConnect();  // worker thread
  // A command parked in the waiting table belongs to the table (the worker
  // may end it at once); any other comes back in the outcome with its code.
  SendOutcome SendPublish(const std::string& topic, const std::string& target, int qos,
                          const uint8_t* payload, size_t len, std::unique_ptr<ICallback> command);
  SendOutcome SendQuery(const std::string& topic, const std::string& target, const uint8_t* payload,
                        size_t len, std::unique_ptr<ICallback> command);
  void SendPing();
  // Returns the code to report to the connect callback or the connection
  // code report after the caller released its locks (0: nothing).
  int SendDisconnect(int reason);

  // Worker-thread checks, once per loop.
  void CheckPong();
  void CheckConnAck();
  void ScanWaiting();
  void CheckDisconnectGrace();

  // Reports a code to the pending connect report (consuming it) or through
  // the connection code report. Never with locks held.
  void ReportPendingOrCode(int code, int detail, const std::string& text);

  int vmtp_state() const;
  uint32_t pong_timeout_ms() const { return pong_timeout_ms_; }
  bool large_active() const { return large_active_; }
  size_t waiting_count() const;
  void Detach();
  void ClearPendingReport();

 protected:
  void OnConnected() override;
  void OnConnectFailed(int wsa_error) override;
  void OnRawData(const uint8_t* data, size_t len) override;
  size_t ReceiveRoom() const override { return reader_.free_space(); }
  void OnEnd(int wsa_error) override;

 private:
  void Dispatch(ReceivedPacket& packet);
  void HandleConnAck(const ReceivedPacket& p);
  void HandlePublish(const ReceivedPacket& p);
  void HandlePubAck(const ReceivedPacket& p);
  void HandleQueryAck(const ReceivedPacket& p);
  void HandleDisconnect(const ReceivedPacket& p);
  void SendPubAck(uint16_t id);
  // The span of PUBLISH and PUBACK packets of one read (worker thread): the
  // message handler's store work shares a transaction, and the PUBACKs owed
  // go out together in one write at its end.
  void BeginReadSpan(IMessageHandler* handler);
  void EndReadSpan(IMessageHandler* handler);
  void SendHeldPubAcks();
  void SendQueryCon(uint16_t id);
  // Both confirmations: a packet of type |Packet| for |id|, or 30001 when
  // not connected; |what| names the send in the log.
  template <class Packet>
  void SendConfirm(const char* what, uint16_t id);
  bool TakeWaiting(uint16_t id, CVmtpSendWaitting* out);
  bool TakePendingReport();
  void Statistics(int code, int detail, int64_t id, const std::string& topic, const char* category,
                  const char* event);
  bool Ready(int* state, bool* net) const;  // connected in state 2

  ConnectionChannel* channel_;  // back-pointer; null once detached
  const ServerAddress address_;
  const uint32_t generation_;
  Attempt attempt_ = Attempt::kPending;
  int attempt_error_ = 0;

  mutable os::Mutex state_mutex_;  // guards the fields down to abandon_
  int state_ = kNotConnected;
  uint16_t message_id_ = 0;
  SessionCipher cipher_;
  bool pending_report_ = true;
  bool abandon_ = false;
  uint64_t disconnect_sent_ms_ = 0;

  // Worker thread only.
  uint64_t last_ping_ms_ = 0;
  bool pong_received_ = true;
  bool data_since_ping_ = false;
  uint32_t pong_timeout_ms_;
  uint64_t connect_sent_ms_ = 0;
  uint16_t large_id_ = 0;
  uint64_t large_end_ms_ = 0;
  bool large_active_ = false;
  std::string session_tag_;
  PacketReader reader_;
  bool holding_acks_ = false;
  std::vector<uint16_t> held_acks_;

  mutable os::Mutex waiting_mutex_;
  std::map<uint16_t, CVmtpSendWaitting> waiting_;
};

// Process-wide send lock: serialises every packet write.
os::Mutex& SendLock();

}  // namespace VeskCloud
