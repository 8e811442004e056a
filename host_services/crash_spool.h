// Events that could not be sent, kept on disk one JSON object per line. The
// file is capped: when an append would pass the cap, the oldest events go
// and a first line {"dropped":N} counts every event dropped so far, so the
// loss is never silent and the file never grows without limit.
//
// Threads: any thread; callers serialise the calls on one path (the crash
// client's spool lock does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace deskhost::host_services {

// The spool's size limit in bytes, its count line included.
inline constexpr size_t kCrashSpoolCap = size_t{1} << 20;

// Appends each event as one line, creating the folder and file as needed;
// the oldest events are dropped to keep the file within `cap`. The number
// of events this call dropped.
Result<uint64_t> AppendToSpool(const std::string& path, const std::vector<std::string>& events,
                               size_t cap = kCrashSpoolCap);

// Takes the spooled events out of the file for sending, leaving only the
// count of dropped events (or no file when nothing was ever dropped). At
// most `cap` bytes of the newest events are taken from an oversized file.
Result<std::vector<std::string>> TakeSpooledEvents(const std::string& path,
                                                   size_t cap = kCrashSpoolCap);

}  // namespace deskhost::host_services
