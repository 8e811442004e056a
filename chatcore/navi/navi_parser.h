// Pure text handling of server navigation: the navigation URL, the request
// body, the HTTP response and the `navi` XML answer. No I/O; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "chatcore/protocol/navi_record.h"
#include "chatcore/protocol/result_codes.h"

namespace VeskCloud {

// Error codes of navigation.
inline constexpr int kNaviOk = 0;
inline constexpr int kNaviErrAlloc = rc::kNaviAlloc;
inline constexpr int kNaviErrSend = rc::kNaviSend;
inline constexpr int kNaviErrConnect = rc::kNaviConnect;
inline constexpr int kNaviErrRecv = rc::kNaviRecv;
inline constexpr int kNaviErrUnavailable = rc::kNaviUnavailable;
inline constexpr int kNaviErrNoServer = rc::kNaviNoServer;
inline constexpr int kNaviErrDns = rc::kNaviDns;
inline constexpr int kNaviErrInvalid = rc::kBadCredentials;

inline constexpr const char* kNaviProtocolVersion = "2.9.4";

// The server-info rule: a string longer than 7 characters that starts with
// "http" and ends with "navi.xml" is taken as the URL; anything else becomes
// "http://" + text + "/navi.xml". Empty text gives an empty result (no
// change).
std::string NaviUrlFromServerString(const std::string& text);

// The navigation URL split into its parts. `tls` is set for an "https://"
// URL, whose default port is 443 instead of 80.
struct NaviEndpoint {
  std::string host;
  std::uint16_t port = 80;
  std::string uri;  // from the first "/" after the host
  bool tls = false;
};

// False when the URL has no host, no path after the host, or a port that is
// not a number from 1 to 65535.
bool SplitNaviUrl(const std::string& url, NaviEndpoint* out);

// URL-encodes a form value: ASCII letters, digits and "-_.!~*'()" stay,
// every other byte becomes "%" and two uppercase hex digits.
std::string NaviUrlEncode(std::string_view value);

// "token=<encoded>&v=2.9.4".
std::string NaviRequestBody(const std::string& token);

// The request's header block followed by the body.
std::string NaviRequestText(const NaviEndpoint& ep, const std::string& app_key,
                            const std::string& body);

// The parts of an HTTP answer that navigation uses.
struct NaviResponse {
  bool parsed = false;  // starts with "HTTP/" and has a status code
  int status = 0;
  int refusal_code = 0;  // from <code> of a 401/403 answer
  std::string body;      // the navi XML of a 200 answer, else empty
};

// Parses the raw answer (status line, headers and body as received). Logs
// the parse errors.
NaviResponse ParseNaviResponse(std::string_view text);

// Removes chunked transfer coding from `data`. A chunk without its line
// ending logs "invalid navi data" and ends the result there.
std::string DechunkNaviBody(std::string_view data);

// The text between the first "<tag>" and the next "</tag>", without
// surrounding white space; empty when either is missing.
std::string NaviElement(std::string_view xml, std::string_view tag);

// Applies a navigation answer to `record`: 0 when a `server` element was
// found, 30008 otherwise (the other elements are read all the same).
int ParseNaviAnswer(const std::string& body, NaviRecord* record);

}  // namespace VeskCloud
