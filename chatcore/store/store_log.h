// Log lines of the message store ("P-reason-C;;;save_msg;;;...",
// "P-more-C;;;step;;;..."). They belong with the protocol engine's lines; the
// layer that owns both installs one sink here and forwards to the same log.
// Any thread may log; the sink runs on the logging thread.
#pragma once

namespace VeskIM {

// One finished line (no trailing newline). Must be thread-safe and must not
// call back into the store.
using StoreLogSink = void (*)(const char* line, void* context);

// Installs the sink; null drops lines (the default).
void SetStoreLogSink(StoreLogSink sink, void* context);

// printf-style; formats one line into at most 4096 bytes and forwards it.
void StoreLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace VeskIM
