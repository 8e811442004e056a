// What the connection layer calls outside itself: the request that waits for
// an answer (ICallback), the handler of incoming publishes, the user's store
// and the first sync, and the listeners of the connection-status layer.
// Each hook says on which thread it is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "chatcore/protocol/navi_record.h"

namespace VeskCloud {

// A request sent through the channel. The channel owns it from Publish or
// Query on: it calls OnMessageUid and OnAnswerPayload zero or more times,
// then OnResult exactly once, then destroys it (an answer, a time-out, a
// dropped link, the socket's end and a failed send all end it this way).
// Called on the worker thread, or on the sender's thread for results known
// at send time; never with a channel, socket or waiting-table lock held.
class ICallback {
 public:
  virtual ~ICallback() = default;
  virtual void OnMessageUid(const std::string& /*uid*/) {}
  virtual void OnAnswerPayload(const uint8_t* /*data*/, size_t /*len*/) {}
  // code: 0 or the server's status, or an engine code (rc::kChannelUnavailable,
  // rc::kResponseTimeout, rc::kSendFailed).
  // time_text: the acknowledged time as decimal text, empty when none.
  virtual void OnResult(int code, const std::string& time_text) = 0;
};

// Acknowledgement details handed along with an incoming PUBLISH, or alone
// for a duplicate PUBACK.
struct AckRecord {
  uint16_t message_id = 0;
  uint16_t millis = 0;
  bool dup = false;
  uint32_t seconds = 0;
  std::string message_uid;
};

// Incoming publishes (the sync and delivery layer). Worker thread.
class IMessageHandler {
 public:
  virtual ~IMessageHandler() = default;
  virtual void OnPublish(const std::string& topic, const std::string& target, int qos,
                         const uint8_t* payload, size_t len, const AckRecord& ack) = 0;
  // The PUBLISH and PUBACK packets taken from one read are handled between
  // these two calls, so their store work may share one transaction. Any
  // other packet is handled outside such a span.
  virtual void OnReadBegin() {}
  virtual void OnReadEnd() {}
  // The receive stream failed its checksum or length and what was buffered
  // of it was discarded; the link stays. Publishes may have gone with it.
  virtual void OnStreamDropped() {}
};

// The user's message store, opened on connect. Caller's thread (Connect) or
// worker thread (connect result).
class IUserStore {
 public:
  virtual ~IUserStore() = default;
  // Opens (creating when missing) the store of user_id in folder; false on
  // failure.
  virtual bool Open(const std::string& user_id, const std::string& folder) = 0;
  virtual void Close() = 0;
};

// Work started after a successful connect. Worker thread.
class ISessionStarter {
 public:
  virtual ~ISessionStarter() = default;
  virtual void PullPublicAccounts() = 0;
  virtual void StartSync(int pull_flag) = 0;
  // Cleared by every Connect (the sync-complete flag).
  virtual void ClearSyncComplete() = 0;
  // Forget the joined-chatroom table.
  virtual void ClearJoinedChatrooms() = 0;
};

// Connection codes when no connect callback is pending. Worker thread.
class IConnectionStatusListener {
 public:
  virtual ~IConnectionStatusListener() = default;
  virtual void OnConnectionCode(int code, int detail, const std::string& text) = 0;
};

struct StatisticsRecord {
  int32_t code = 0;
  int32_t detail = 0;
  int64_t message_id = 0;
  std::string session_tag;
  std::string topic;
  std::string category;  // "MSG" or "CON"
  std::string event;     // "P-rtmsg-E", "P-rtcon-E", "P-rttcp-E"
};

// Statistics and per-attempt reports. Worker thread.
class IConnectionObserver {
 public:
  virtual ~IConnectionObserver() = default;
  virtual void OnStatistics(const StatisticsRecord& record) = 0;
  virtual void OnConnectAttempt(const ServerAddress& server, bool success) = 0;
};

// The caller's connect callback: (code, user id, detail, round trip or
// elapsed ms, extra text). Worker thread, or the caller's thread for 30015.
using ConnectResultFn = void (*)(int code, const char* user_id, int detail, int elapsed_ms,
                                 const char* extra, void* context);

}  // namespace VeskCloud
