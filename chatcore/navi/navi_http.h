// The HTTP exchange of server navigation over libcurl: one TCP connection per
// request, the fixed header block, the raw answer text read until "</navi>"
// or the peer's close. Blocks the calling (navigating) thread.
#pragma once

#include <string>

#include "chatcore/navi/navi_parser.h"

namespace VeskCloud {

// Named time limits of the exchange (the operating system's own limits would
// let a silent server hold the connecting thread for minutes).
inline constexpr long kNaviConnectTimeoutMs = 10000;
inline constexpr long kNaviReadIdleSeconds = 30;

struct NaviExchange {
  int code = 0;          // 0, kNaviErrConnect, kNaviErrSend or kNaviErrRecv
  int os_error = 0;      // the system error number of a failure, when known
  std::string message;   // text of the failure
  std::string response;  // status line, headers and raw body as received
};

// Sends `body` with the header block to `ip` (which serves ep.host) and
// returns the answer. For an "https" endpoint the exchange runs over TLS
// with certificate and host-name verification.
NaviExchange RunNaviExchange(const NaviEndpoint& ep, const std::string& ip,
                             const std::string& app_key, const std::string& body);

// Test-only: the CA bundle that verifies the navigation server's certificate
// (empty: the system's bundle). Set before navigating.
void SetNaviCaFileForTesting(const std::string& path);

}  // namespace VeskCloud
