// A message as the sync delivers it, and the listener that receives it.
//
// Threads: the listener is called on the thread that delivered the message
// (the connection's worker thread for pushes and answers).
#pragma once

#include <cstdint>
#include <string>

namespace VeskCloud {

struct SyncedMessage {
  std::string object_name;
  int64_t id = 0;  // local row id; 0 when not stored, -1 for a duplicate
  int32_t type = 0;
  std::string target_id;
  std::string content;
  std::string sender_id;
  bool sent_by_me = false;
  int32_t send_status = 0;
  int32_t read_status = 0;
  int64_t sent_time = 0;
  int64_t received_time = 0;
  std::string uid;
  std::string source;
  bool mentions_me = false;
};

class IMessageListener {
 public:
  virtual ~IMessageListener() = default;
  // left: messages still to come in this batch; offline: sent before the
  // connect time; has_more: more pages follow; left_counted: how many of the
  // remaining ones have an unread-bearing object name.
  virtual void OnMessage(const SyncedMessage& message, int left, bool offline, bool has_more,
                         int left_counted) = 0;
};

}  // namespace VeskCloud
