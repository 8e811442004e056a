#include <fcntl.h>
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

Result<size_t> InputFile::Read(void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(handle_->fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error(std::strerror(errno));
  }
}

void ExitProcessNow(int status) { ::_exit(status); }

}  // namespace deskhost::host_services
