// Reading files and ending the process, for plugins that must not call the
// operating system themselves. file_access_posix.cpp and file_access_win.cpp.
//
// Threads: any thread; one InputFile is used by one thread at a time.
// Ownership: an InputFile owns its open file and closes it when destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"

namespace deskhost::host_services {

class InputFile {
 public:
  // Opens `path` (UTF-8) for reading. On failure the error's text is the
  // system's own text for the open error.
  static Result<InputFile> Open(const std::string& path);
  // Same, for a path that outside input names: a device, FIFO or socket is
  // refused at once ("not a regular file") rather than read without end or
  // waited on. A folder opens and fails at the first read, as with Open.
  static Result<InputFile> OpenData(const std::string& path);

  InputFile(InputFile&&) noexcept;
  InputFile& operator=(InputFile&&) noexcept;
  ~InputFile();

  // Reads up to `size` bytes into `buffer`; 0 at the end of the file. On
  // failure the error's text is the system's own text for the read error.
  Result<size_t> Read(void* buffer, size_t size);

 private:
  friend Result<std::string> ReadSmallRegularFile(const std::string& path, size_t max_size);
  struct Handle;
  explicit InputFile(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// The whole content of the file at `path`, read in pieces; errors as
// InputFile gives them.
Result<std::string> ReadWholeFile(const std::string& path);

// The whole content of `path` when it is a regular file of at most
// `max_size` bytes. Opened without blocking, so a FIFO or a device gives an
// error at once ("not a regular file"), as does a larger file ("larger than
// N bytes") whatever its size on disk; other errors as InputFile gives them.
Result<std::string> ReadSmallRegularFile(const std::string& path, size_t max_size);

// Ends the process at once with `status`: no destructors, no exit handlers,
// no flushing of C streams (flush them first). Any thread.
[[noreturn]] void ExitProcessNow(int status);

}  // namespace deskhost::host_services
