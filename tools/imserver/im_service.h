// What the local IM service does with an authenticated user's requests:
// keeps messages, routes them to the recipients' live sessions (pushed, or
// announced so the recipient pulls), answers pulls, history, chatrooms,
// blacklists, block settings, user status and settings, public-service
// accounts and the fixed-form token requests.
//
// Threads: everything runs on the VMTP loop thread; the Outbox it writes
// through is called on that thread too. Nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/imserver/imserver_state.h"
#include "tools/imserver/message_log.h"

namespace imserver {

// The transport towards sessions, by session id (loop thread).
class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void Publish(std::uint64_t session, bool dup, std::uint16_t message_id,
                       const std::string& topic, const std::string& target,
                       const std::string& payload) = 0;
  virtual void PubAck(std::uint64_t session, bool dup, std::uint16_t message_id,
                      std::uint16_t status, std::int64_t time_ms, const std::string& uid) = 0;
  virtual void QueryAck(std::uint64_t session, std::uint16_t message_id, std::uint16_t status,
                        const std::string& payload) = 0;
  // The session's next PUBLISH message id (1..65535).
  virtual std::uint16_t NextMessageId(std::uint64_t session) = 0;
};

// One request as it arrived.
struct Request {
  std::uint64_t session = 0;
  std::string user;
  std::uint16_t message_id = 0;
  int qos = 0;
  std::string topic;
  std::string target;
  std::string payload;
};

class ImService {
 public:
  ImService(const UserTable& users, FaultSwitches& switches, Outbox& out);

  // Before serving: opens the message file (empty path: memory only) and
  // files what it holds.
  bool Open(const std::string& data_path, std::string* error);

  void OnLogin(std::uint64_t session, const std::string& user);
  void OnLogout(std::uint64_t session, const std::string& user);
  void OnPublish(const Request& r);
  void OnQuery(const Request& r);

  // A new version of one user setting; the user's sessions hear of it.
  void PutSetting(const UserSetting& s);

  const MessageLog& log() const { return log_; }
  // The service's clock (see MessageLog::Now).
  std::int64_t Now() { return log_.Now(); }

 private:
  struct Chatroom {
    struct Member {
      std::int64_t joined_ms = 0;
      std::uint64_t seq = 0;  // key in `order`
    };
    std::unordered_map<std::string, Member> joined;
    std::map<std::uint64_t, std::string> order;  // members in join order
    std::uint64_t next_seq = 0;
  };
  struct Setting {
    UserSetting value;
    std::int64_t version = 0;
  };

  // Message topics.
  void SendMessage(const Request& r, int type);
  void Recall(const Request& r);
  // Who gets a message of `type` from `sender` to `target` (sender excluded),
  // or a refusal status.
  std::uint16_t Recipients(const std::string& sender, int type, const std::string& target,
                           std::vector<std::string>* out) const;
  void File(const StoredMessage& m, const std::vector<std::string>& recipients);
  void Route(const StoredMessage& m, const std::vector<std::string>& recipients, bool kept);
  void EchoToOtherSessions(const Request& r, const StoredMessage& m, const std::string& topic,
                           const std::string& target, bool dup);
  std::string ConversationKey(int type, const std::string& user, const std::string& target) const;

  // Queries.
  void PullMessages(const Request& r);
  void PullChatroom(const Request& r);
  void JoinChatroom(const Request& r, bool existing);
  void QuitChatroom(const Request& r);
  void ChatroomInfo(const Request& r);
  void History(const Request& r, int type);
  void CleanHistory(const Request& r, int type);
  void SetFlag(const Request& r, const std::string& key, bool on);
  void QueryFlag(const Request& r, const std::string& key, bool yes_is_ok);
  void ListFlags(const Request& r, const std::string& prefix, bool periods);
  void UserStatus(const Request& r);
  void SetUserStatus(const Request& r);
  void SubscribeStatus(const Request& r);
  void PullSettings(const Request& r);
  void PullAccounts(const Request& r);
  void Answer(const Request& r, std::uint16_t status, const std::string& payload = {});

  const UserTable& users_;
  FaultSwitches& switches_;
  Outbox& out_;
  MessageLog log_;
  std::unordered_map<std::string, std::vector<std::uint64_t>> sessions_;  // user -> sessions
  std::unordered_map<std::string, Chatroom> chatrooms_;
  // user -> conversation key -> messages at or before this time are cleaned
  std::unordered_map<std::string, std::unordered_map<std::string, std::int64_t>> cleaned_;
  // user -> flag key ("black:ID", "ppush:ID", "dpush:ID", "block:ID") -> period
  std::unordered_map<std::string, std::map<std::string, int>> flags_;
  std::unordered_map<std::string, std::string> status_;                 // user -> status text
  std::unordered_map<std::string, std::set<std::string>> subscribers_;  // user -> watchers
  std::vector<Setting> settings_;                                       // in version order
  std::int64_t settings_version_ = 0;
};

}  // namespace imserver
