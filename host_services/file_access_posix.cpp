/*
 * Implements InputFile and the size-limited read on plain file descriptors. A Handle owns its
 * descriptor from the moment it is opened, so every early return closes it. Where special files
 * are refused, the type is checked on the open descriptor and not on the path, so the file checked
 * is the file read.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host_services/file_access.h"

namespace deskhost::host_services {

struct InputFile::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

// These members are defined here because unique_ptr needs the complete Handle to destroy it.
InputFile::InputFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;
InputFile::~InputFile() = default;

Result<InputFile> InputFile::Open(const std::string& path) {
  auto handle = std::make_unique<Handle>();
  handle->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle->fd < 0) return Error(std::strerror(errno));
  return InputFile(std::move(handle));
}

Result<InputFile> InputFile::OpenData(const std::string& path) {
  auto handle = std::make_unique<Handle>();
  // Non-blocking: opening a FIFO for reading would otherwise wait for a
  // writer that may never come.
  handle->fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (handle->fd < 0) return Error(std::strerror(errno));
  struct stat st {};
  // The error text is built from errno before the Handle's destructor runs, so close cannot change
  // the reason reported.
  if (::fstat(handle->fd, &st) != 0) return Error(std::strerror(errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Error("not a regular file");
  // Only the open had to be non-blocking; the flag is cleared, the others kept, so that later
  // reads behave as after Open.
  const int flags = ::fcntl(handle->fd, F_GETFL);
  if (flags < 0 || ::fcntl(handle->fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return Error(std::strerror(errno));
  return InputFile(std::move(handle));
}

Result<size_t> InputFile::Read(void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(handle_->fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    // A signal that arrives before any data gives EINTR, which is no failure of the file, so the
    // read is tried again.
    if (errno != EINTR) return Error(std::strerror(errno));
  }
}

Result<std::string> ReadSmallRegularFile(const std::string& path, size_t max_size) {
  InputFile::Handle handle;
  // Non-blocking: opening a FIFO for reading would otherwise wait for a
  // writer that may never come.
  handle.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (handle.fd < 0) return Error(std::strerror(errno));
  struct stat st {};
  if (::fstat(handle.fd, &st) != 0) return Error(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  const std::string too_large = "larger than " + std::to_string(max_size) + " bytes";
  // Refuses a large file before the buffer is allocated. The reported size is not relied on
  // further: the loop below reads until the end or a full buffer.
  if (static_cast<uintmax_t>(st.st_size) > max_size) return Error(too_large);
  // One byte more than allowed tells a file that grew since from one that
  // did not.
  std::string content(max_size + 1, '\0');
  size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(handle.fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // With max_size 10 the buffer holds 11 bytes: a 10-byte file ends with got at 10 and passes,
  // while one that has grown to 12 stops at 11 and is refused.
  if (got > max_size) return Error(too_large);
  content.resize(got);
  return content;
}

void ExitProcessNow(int status) { ::_exit(status); }

}  // namespace deskhost::host_services
