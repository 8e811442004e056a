// The navigation record: what the last navigation answer said about the IM
// servers. One instance per CNavigation (the process-wide one lives in
// CNavigation::Instance()).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VeskCloud {

// One IM server to try. The last three fields are bookkeeping of the
// connection race; `attempt_error` carries the operating-system error of a
// failed attempt.
struct ServerAddress {
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t reserved16 = 0;
  std::uint32_t reserved32 = 0;
  std::int32_t attempt_error = -1;

  bool operator==(const ServerAddress&) const = default;
};

struct NaviRecord {
  std::string local_path;
  std::string navi_url;
  std::int32_t http_status = 0;
  std::int32_t refusal_code = 0;
  std::string response_body;
  std::string current_host;
  std::uint16_t current_port = 0;
  std::string upload_host;
  std::uint16_t upload_port = 0;
  std::string user_id;
  bool type_flag = false;              // selects the scramble key at connect
  bool open_flag = true;               // account-pull flag handed to the engine connect
  std::vector<ServerAddress> servers;  // main server first, then backups
};

}  // namespace VeskCloud
