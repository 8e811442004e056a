/*
 * Splits a DSN from left to right into scheme, key, host, path and project, checking each part and
 * returning at the first error, then builds the endpoint URL from the parts without the key. The
 * error texts are fixed strings, so they can't repeat the input.
 */
#include "host_services/crash_dsn.h"

#include <algorithm>
#include <cctype>

namespace deskhost::host_services {
namespace {

// The empty check matters because all_of is true for an empty range. The cast is needed since the
// character tests are undefined for negative char values.
bool AllOf(const std::string& s, int (*pred)(int)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return pred(static_cast<unsigned char>(c)) != 0;
  });
}

}  // namespace

std::string CrashDsn::EndpointUrl() const {
  return scheme + "://" + host + path + "/api/" + project + "/store/";
}

Result<CrashDsn> ParseCrashDsn(const std::string& dsn) {
  CrashDsn out;
  const size_t colon = dsn.find("://");
  if (colon == std::string::npos) return Error("invalid DSN: missing scheme");
  out.scheme = dsn.substr(0, colon);
  if (out.scheme != "http" && out.scheme != "https") {
    return Error("invalid DSN: scheme must be http or https");
  }
  const std::string rest = dsn.substr(colon + 3);
  const size_t at = rest.find('@');
  if (at == std::string::npos) return Error("invalid DSN: missing key");
  out.key = rest.substr(0, at);
  if (out.key.size() != 32 || !AllOf(out.key, isxdigit)) {
    return Error("invalid DSN: key must be 32 hexadecimal digits");
  }
  const std::string where = rest.substr(at + 1);
  const size_t slash = where.find('/');
  if (slash == std::string::npos) return Error("invalid DSN: missing project");
  out.host = where.substr(0, slash);
  // The key ended at the first '@', so a second one would turn up here.
  if (out.host.empty() || out.host.find_first_of("@?#") != std::string::npos) {
    return Error("invalid DSN: bad host");
  }
  // "/prefix/9/" loses its last slash, then splits into path "/prefix" and project "9"; "/42"
  // gives an empty path. A lone "/" is kept and leaves an empty project, which is refused.
  std::string path = where.substr(slash);  // starts with '/'
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t last = path.rfind('/');
  out.project = path.substr(last + 1);
  out.path = path.substr(0, last);
  if (!AllOf(out.project, isdigit)) return Error("invalid DSN: project must be a number");
  if (out.path.find_first_of("?#") != std::string::npos) return Error("invalid DSN: bad path");
  return out;
}

}  // namespace deskhost::host_services
