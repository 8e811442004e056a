// The crash-report service's address, as a DSN:
//   <scheme>://<key>@<host>[:<port>][/<path>]/<project>
// with a 32-hex-digit key and a numeric project. Events go by HTTP POST to
//   <scheme>://<host>[:<port>][/<path>]/api/<project>/store/
// carrying the key in the X-Crash-Key header (never in the URL, never logged).
#pragma once

#include <string>

#include "base/error.h"

namespace deskhost::host_services {

struct CrashDsn {
  std::string scheme;   // "http" or "https"
  std::string key;      // 32 hexadecimal digits
  std::string host;     // with ":port" when given
  std::string path;     // "" or "/prefix"
  std::string project;  // decimal digits

  std::string EndpointUrl() const;
};

// Parses `dsn`. The error names what is wrong, not the DSN itself.
Result<CrashDsn> ParseCrashDsn(const std::string& dsn);

}  // namespace deskhost::host_services
