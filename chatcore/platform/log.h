// The library log of chatcore: levels, threshold and tagged lines.
// Every line is formatted into a 4096-byte buffer (longer text is cut) and
// handed to the process-wide platform object, which prints it to the console
// and appends it to the log file. Any thread may log; the platform object
// serialises its file writes itself.
#pragma once

#include <cstdarg>

namespace VeskIM {

enum LogLevel : int {
  kLogDebug = 0,
  kLogWarning = 1,
  kLogError = 2,
};

// Size of the formatting buffer, terminating zero included.
inline constexpr int kLogLineBufferSize = 4096;

// Lines below the threshold are dropped before formatting. The default is
// kLogError; the client object sets it at start-up. Any thread.
void SetLogThreshold(int level);
int LogThreshold();

// printf-style. Writes one line under `tag` when `level` >= the threshold.
void Log(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogV(int level, const char* tag, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// As Log, but written whatever the threshold (for the few lines that must
// always reach the log).
void LogAlways(int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace VeskIM
