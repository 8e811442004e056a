#pragma once
// The disk side of the preferences store: an inter-process lock and a
// durable whole-file replace. store_file_posix.cpp and store_file_win.cpp.
//
// Threads: any thread. A FileLock belongs to the thread that acquired it
// until it is destroyed; two FileLocks on one path exclude each other even
// within one process.

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace lumora::plugins::published {

class FileLock {
 public:
  // Blocks until this process holds the exclusive lock on `path`, creating
  // the (empty) lock file when needed.
  static deskhost::Result<FileLock> Acquire(const std::string& path);

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();  // releases the lock

  struct Handle;

 private:
  explicit FileLock(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// The content of `path`, or nullopt when there is no such file.
deskhost::Result<std::optional<std::string>> ReadFileIfPresent(const std::string& path);

// Replaces `path` with `content` so that after a crash or power loss the
// file holds either the old or the new content: the content goes to a
// temporary name unique to this writer, which is synced, renamed over
// `path`, and the folder synced. On failure `path` is untouched and the
// temporary file removed.
deskhost::Status ReplaceFileDurably(const std::string& path, const std::string& content);

}  // namespace lumora::plugins::published
