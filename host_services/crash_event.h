// The crash-report event as it travels and as it is spooled: one JSON object.
#pragma once

#include <string>

#include "base/crash_reporter.h"

namespace deskhost::host_services {

// Compact JSON:
// {"event_id":"<32 hex>","timestamp":"2026-01-02T03:04:05.678Z",
//  "level":"fatal","platform":"native","product":"<product>",
//  "exception":{"type":"...","message":"...","stack_trace":["frame",...]}}
std::string CrashEventJson(const CapturedException& exception, const std::string& event_id,
                           const std::string& product);

// 32 random hexadecimal digits. Any thread.
std::string NewEventId();

}  // namespace deskhost::host_services
