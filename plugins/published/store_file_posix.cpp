#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "plugins/published/store_file.h"

namespace lumora::plugins::published {

using deskhost::Error;
using deskhost::Ok;
using deskhost::Result;
using deskhost::Status;

namespace {

constexpr mode_t kFileMode = 0644;

Error SystemError(const std::string& what, const std::string& path) {
  return Error(what + " " + path + ": " + std::strerror(errno));
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status WriteAll(int fd, const std::string& content, const std::string& path) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write", path);
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Status SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return SystemError("open folder", folder);
  if (::fsync(dir.fd) != 0) return SystemError("sync folder", folder);
  return Ok();
}

}  // namespace

struct FileLock::Handle {
  Fd file;
};

FileLock::FileLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;  // closing the descriptor drops the lock

Result<FileLock> FileLock::Acquire(const std::string& path) {
  auto handle = std::make_unique<Handle>();
  handle->file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (handle->file.fd < 0) return SystemError("open lock", path);
  // flock, not fcntl: its lock belongs to the open file, so two stores in
  // one process exclude each other as two processes do.
  while (::flock(handle->file.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return SystemError("lock", path);
  }
  return FileLock(std::move(handle));
}

Result<std::optional<std::string>> ReadFileIfPresent(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return SystemError("open", path);
  }
  std::string content;
  char piece[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("read", path);
    if (n == 0) return std::optional<std::string>(std::move(content));
    content.append(piece, static_cast<size_t>(n));
  }
}

Status ReplaceFileDurably(const std::string& path, const std::string& content) {
  // Unique per process and per call, so two writers never share a
  // temporary file even when one of them skipped the lock.
  static std::atomic<unsigned> sequence{0};
  const std::string temp =
      path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(sequence++);
  Status written = [&]() -> Status {
    Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode)};
    if (out.fd < 0) return SystemError("create", temp);
    DESKHOST_TRY(WriteAll(out.fd, content, temp));
    if (::fsync(out.fd) != 0) return SystemError("sync", temp);
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) return SystemError("close", temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) return SystemError("replace", path);
    return Ok();
  }();
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return written;
  }
  // The rename is durable once the folder's entry is on disk. The new content
  // is in place either way, so a folder that cannot be synced does not
  // turn the replace into a failure the caller would undo in memory only.
  (void)SyncFolderOf(path);
  return Ok();
}

}  // namespace lumora::plugins::published
