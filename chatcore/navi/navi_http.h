// The HTTP exchange of server navigation over libcurl: one TCP connection per
// request, the fixed header block, the raw answer text read until "</navi>"
// or the peer's close. Blocks the calling (navigating) thread.
#pragma once

#include <cstddef>
#include <string>

#include "chatcore/navi/navi_parser.h"

namespace VeskCloud {

// Named time limits of the exchange (the operating system's own limits would
// let a silent server hold the connecting thread for minutes).
inline constexpr long kNaviConnectTimeoutMs = 10000;
inline constexpr long kNaviReadIdleSeconds = 30;
// The whole exchange, connect included: a server that trickles a byte now
// and then never trips the idle limit above. Scaled by the connection time
// scale in tests.
inline constexpr long kNaviExchangeDeadlineMs = 20000;
// More answer than any navigation document needs: the rest is not read, so
// an endless stream cannot fill memory before the deadline ends it.
inline constexpr std::size_t kNaviMaxResponseBytes = 256 * 1024;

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
