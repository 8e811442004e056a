// One HTTP POST, behind a small interface so the transport can change per
// platform. The curl implementation is in http_post_curl.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace deskhost::host_services {

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds timeout{0};  // whole transfer; 0 = none
  // Checked during the transfer; set to abort it early. May be null.
  const std::atomic<bool>* cancel = nullptr;
};

// Sends the request; returns the HTTP status code, or an error when no
// response came (refused, timed out, cancelled). Blocking; any thread.
Result<long> HttpPost(const HttpRequest& request);

}  // namespace deskhost::host_services
