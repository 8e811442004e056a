// Shared state of the local IM service: the user table and the fault
// switches. The switches are set by the command line at start and by the
// stdin command thread at run time, and read by the HTTP and VMTP threads;
// every field sits behind the one lock of FaultSwitches.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace imserver {

struct PublicAccount {
  std::string id;
  std::string name;
  std::string type;  // "mc…" for type 7 accounts, anything else for type 8
  std::string portrait_url;
  std::string extra;
  std::int64_t time_ms = 0;  // last change
};

struct QuietHours {
  std::string start_time;  // "HH:MM:SS"
  int period_minutes = 0;
};

struct UserSetting {
  std::string user_id;
  std::string target_id;
  int type = 0;  // conversation type
  std::string key;
  std::string value;
};

struct UserTable {
  std::string app_key;
  std::map<std::string, std::string> user_by_token;  // token -> user id
  std::set<std::string> user_ids;
  std::map<std::string, std::vector<std::string>> groups;  // group id -> members
  std::vector<PublicAccount> public_accounts;
  std::map<std::string, QuietHours> quiet_hours;  // user id -> quiet hours
  std::vector<UserSetting> settings;
};

// Reads the users file (format in README.md). Returns an empty optional and
// sets *error on a bad file.
std::optional<UserTable> LoadUsers(const std::string& path, std::string* error);

// The string member `name` of a JSON object text, or "" when the text is
// not an object or has no such string member. Any thread.
std::string JsonStringMember(const std::string& text, const char* name);

struct Faults {
  // VMTP
  int connack_delay_ms = 0;
  bool drop_connack = false;
  int refuse_status = 0;            // CONNACK status for every CONNECT, 0: check the user table
  bool drop_acks = false;           // no PUBACK / QUERYACK
  bool trickle = false;             // write packets in small pieces
  bool corrupt_next = false;        // one packet goes out with a wrong checksum
  bool big_queryack = false;        // the next QUERYACK carries > 100 KB, in pieces
  bool drop_next_puback = false;    // the next PUBACK is not sent (one-shot)
  bool drop_next_queryack = false;  // the next QUERYACK is not sent (one-shot)
  bool lose_next_pull = false;      // the next "pullMsg" gets no answer and its link is closed
  bool realtime = true;             // pushed messages carry the realtime bit 0x01
  bool cipher = false;              // CONNACK announces cipher kind 1 with a random key
  bool alt_scramble = false;        // the kind-0 key of environment flag 1 (navigation type 1)
  // Delivery: live recipients get notifications that make them pull instead
  // of the messages themselves.
  bool notify = false;
  int page_size = 100;  // messages per pull page
  // HTTP
  int navi_status = 200;  // 200, or 401/403 with navi_code
  int navi_code = 0;
  bool navi_chunked = false;
  bool open_mp = false;  // navigation's openMp
  // "HOST:PORT" that navigation names as the IM server; empty: its own.
  std::string navi_server;
  // Counted, not switched: navigation requests received, VMTP links accepted.
  int navi_requests = 0;
  int vmtp_accepts = 0;
};

class FaultSwitches {
 public:
  Faults Get() const {
    std::lock_guard<std::mutex> l(mu_);
    return f_;
  }
  template <typename Fn>
  void Update(Fn fn) {
    std::lock_guard<std::mutex> l(mu_);
    fn(f_);
  }
  // Clears a one-shot switch and tells whether it was set.
  bool Take(bool Faults::*flag) {
    std::lock_guard<std::mutex> l(mu_);
    bool was = f_.*flag;
    f_.*flag = false;
    return was;
  }

 private:
  mutable std::mutex mu_;
  Faults f_;
};

// Writes one line to standard output and flushes it; any thread.
void PrintLine(const std::string& line);

}  // namespace imserver
