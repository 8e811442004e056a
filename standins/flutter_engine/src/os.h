// What the engine needs of the operating system besides sockets: the
// monotonic clock and two questions about files. One POSIX side
// (os_posix.cpp) and one Windows side (os_windows.cpp).
// Threads: every function may be called from any thread.
#ifndef STANDIN_FLUTTER_ENGINE_OS_H_
#define STANDIN_FLUTTER_ENGINE_OS_H_

#include <cstdint>
#include <string>

namespace standin::os {

// Nanoseconds of a clock that never goes back; the engine clock.
uint64_t MonotonicNanos();

// Paths are UTF-8 on every platform.
bool IsReadableFile(const std::string& path);
bool IsDirectory(const std::string& path);

// Writes `text` to `path` so that a reader never sees it half-written (a
// temporary file beside it, then renamed over it). False when it cannot.
bool WriteFileAtomically(const std::string& path, const std::string& text);

}  // namespace standin::os

#endif
