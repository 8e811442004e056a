// The protocol engine's log lines ("P-reason-C;;;...", "P-code-C;;;...",
// "P-more-C;;;..."). Lines go to one process-wide sink that the upper layer
// installs (it writes them to the library log under the tag "protocol").
// Any thread may log; the sink is called on the logging thread, with no lock
// of this module held.
#pragma once

#include <string>

namespace VeskCloud {

// Called with one finished line (no trailing newline) and the sink's context.
// Must be thread-safe; must not log through ProtoLog itself.
using ProtocolLogSink = void (*)(const char* line, void* context);

// Installs the sink; null restores the default, which writes the line to
// the library log under the tag "protocol" at level 2.
void SetProtocolLogSink(ProtocolLogSink sink, void* context);

// 2 forwards every line, 1 only "P-code"/"P-more" lines, 0 none.
void SetProtocolLogLevel(int level);
int ProtocolLogLevel();

// printf-style; formats and forwards one line when the level allows it.
void ProtoLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace VeskCloud
