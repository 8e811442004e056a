/*
 * Converts a control address between its text form and a ControlAddress. Text without the TCP
 * prefix is taken whole as a path; TCP text is split at its last colon. Host and port are checked
 * before anything is stored, so a failed parse leaves *out as it was.
 */
#include "control_address.h"

#include <charconv>

namespace standin {

std::string ControlAddress::Text() const {
  if (kind == Kind::kUnixPath) return path;
  return std::string(kTcpPrefix) + std::string(kLoopbackHost) + ":" + std::to_string(port);
}

bool ParseControlAddress(std::string_view text, ControlAddress* out, std::string* error) {
  if (text.empty()) {
    *error = "empty control address";
    return false;
  }
  if (text.substr(0, kTcpPrefix.size()) != kTcpPrefix) {
    out->kind = ControlAddress::Kind::kUnixPath;
    out->path = std::string(text);
    out->port = 0;
    return true;
  }
  const std::string_view rest = text.substr(kTcpPrefix.size());
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    *error = "control address has no port: " + std::string(text);
    return false;
  }
  const std::string_view host = rest.substr(0, colon);
  if (host != kLoopbackHost && host != "localhost") {
    *error = "control address must be loopback (127.0.0.1 or localhost): " + std::string(text);
    return false;
  }
  const std::string_view digits = rest.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The unsigned parse takes no sign and stops at the first character that is not a digit, so "-1"
  // fails through ec, "12x" through end and 65536 through the range test.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      value > UINT16_MAX) {
    *error = "control address has a bad port: " + std::string(text);
    return false;
  }
  out->kind = ControlAddress::Kind::kTcpLoopback;
  out->path.clear();
  out->port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace standin
