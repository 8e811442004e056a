/*
 * Opens, accepts, reads and writes stream sockets through POSIX calls, on either a Unix path or an
 * IPv4 loopback port. Listen and Connect turn an address into an owned Socket, Accept yields one
 * more per connection, and WaitReadable blocks on one of them, optionally together with a Waker
 * that another thread can signal. Failure comes back as an empty Socket, false or kFailed, with
 * text in *error where the function takes one. Descriptors are opened close-on-exec, so a program
 * started by exec does not inherit them.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "socket.h"

namespace standin::os {
namespace {

constexpr int kBacklog = 16;

int Fd(SocketHandle h) { return static_cast<int>(h); }

// Reads errno, so call it before anything else can change errno, including the close in a Socket
// destructor.
std::string LastError() { return std::strerror(errno); }

// One byte of sun_path is kept for the terminating zero: where it holds 108 bytes, as on Linux,
// 107 is the longest path accepted.
bool FillUnix(const std::string& path, sockaddr_un* addr, std::string* error) {
  if (path.size() >= sizeof(addr->sun_path)) {
    *error = "path too long";
    return false;
  }
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

// The source is emptied so that one object alone closes the descriptor. Without the self-check,
// moving a socket onto itself would close it.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = kNoSocket;
  }
  return *this;
}

void Socket::Close() {
  if (handle_ != kNoSocket) close(Fd(handle_));
  handle_ = kNoSocket;
}

long Socket::Read(char* buffer, size_t size) {
  ssize_t n;
  do {
    n = read(Fd(handle_), buffer, size);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

// send may accept only part: if 4 of 10 bytes go out, the next round sends 6 from offset 4.
// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the process.
bool Socket::SendAll(std::string_view data) {
  for (size_t off = 0; off < data.size();) {
    const ssize_t w = send(Fd(handle_), data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

Waker::~Waker() {
  if (read_ != kNoSocket) close(Fd(read_));
  if (write_ != kNoSocket) close(Fd(write_));
}

bool Waker::Open(std::string* error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = LastError();
    return false;
  }
  read_ = fds[0];
  write_ = fds[1];
  return true;
}

// WaitReadable polls the pipe without draining it, so one signal also wakes later waits.
void Waker::Signal() {
  const char byte = 1;
  if (write_ != kNoSocket) (void)!write(Fd(write_), &byte, 1);
}

Readiness WaitReadable(const Socket& socket, const Waker* waker, int timeout_ms) {
  // poll skips a negative descriptor, so without a waker the second slot stays at zero revents.
  pollfd fds[2] = {{Fd(socket.handle()), POLLIN, 0},
                   {waker ? Fd(waker->read_handle()) : -1, POLLIN, 0}};
  int n;
  do {
    n = poll(fds, 2, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Readiness::kFailed;
  if (n == 0) return Readiness::kTimedOut;
  // The waker is tested first, so a wake wins when both are ready.
  if (fds[1].revents != 0) return Readiness::kWoken;
  return Readiness::kReadable;
}

Socket Listen(const ControlAddress& address, ControlAddress* bound, std::string* error) {
  if (address.kind == ControlAddress::Kind::kUnixPath) {
    sockaddr_un addr;
    if (!FillUnix(address.path, &addr, error)) return Socket();
    struct stat st;
    // bind fails if the file exists, so an old socket file is removed first. lstat does not follow
    // links, so a symbolic link is refused like any other non-socket.
    if (lstat(address.path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        *error = "path exists and is not a socket";
        return Socket();
      }
      unlink(address.path.c_str());
    }
    Socket s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid() || bind(Fd(s.handle()), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(Fd(s.handle()), kBacklog) != 0) {
      *error = LastError();
      return Socket();
    }
    *bound = address;
    return s;
  }
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = Loopback(address.port);
  const int on = 1;
  if (!s.valid() || setsockopt(Fd(s.handle()), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(Fd(s.handle()), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(Fd(s.handle()), kBacklog) != 0) {
    *error = LastError();
    return Socket();
  }
  // With port 0 the kernel picks a free port; this reads it back for *bound.
  socklen_t len = sizeof(addr);
  if (getsockname(Fd(s.handle()), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = LastError();
    return Socket();
  }
  *bound = address;
  bound->port = ntohs(addr.sin_port);
  return s;
}

Socket Accept(const Socket& listener) {
  int fd;
  do {
    fd = accept4(Fd(listener.handle()), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? Socket() : Socket(fd);
}

Socket Connect(const ControlAddress& address, std::string* error) {
  if (address.kind == ControlAddress::Kind::kUnixPath) {
    sockaddr_un addr;
    if (!FillUnix(address.path, &addr, error)) return Socket();
    Socket s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid() ||
        connect(Fd(s.handle()), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      *error = LastError();
      return Socket();
    }
    return s;
  }
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = Loopback(address.port);
  if (!s.valid() ||
      connect(Fd(s.handle()), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    *error = LastError();
    return Socket();
  }
  return s;
}

void RemoveSocketFile(const ControlAddress& address) {
  if (address.kind == ControlAddress::Kind::kUnixPath && !address.path.empty())
    unlink(address.path.c_str());
}

}  // namespace standin::os
