// POSIX side of os_socket.h.
#include "chatcore/platform/os_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace VeskCloud::os {

namespace {

// Accepts dotted IPv4 text only; a host name gives false, which StartConnect and Listen report as
// EINVAL. The port is stored in network byte order.
bool FillAddress(const std::string& ip, std::uint16_t port, sockaddr_in* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sin_family = AF_INET;
  addr->sin_port = htons(port);
  return inet_pton(AF_INET, ip.c_str(), &addr->sin_addr) == 1;
}

}  // namespace

int StartSockets() { return 0; }

int ToWsaError(int e) {
  switch (e) {
    case EWOULDBLOCK:
      return kWsaWouldBlock;
    case EINPROGRESS:
      return kWsaInProgress;
    case ENETDOWN:
      return kWsaNetDown;
    case ENETUNREACH:
      return kWsaNetUnreachable;
    case ECONNRESET:
      return kWsaConnReset;
    // EPIPE comes from sending on a connection that is already gone, so it is reported as a reset
    // too.
    case EPIPE:
      return kWsaConnReset;
    case ETIMEDOUT:
      return kWsaTimedOut;
    case ECONNREFUSED:
      return kWsaConnRefused;
    case EHOSTUNREACH:
      return kWsaHostUnreachable;
    default:
      return e;
  }
}

std::string ErrorText(int e) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(e, buf, sizeof(buf));
  return text ? std::string(text) : std::string();
}

int LastSocketError() { return errno; }

bool IsIPv4Literal(const std::string& text) {
  if (text.empty()) return false;
  // Limits the text to digits and dots; inet_pton then checks the structure, so "1.2.3" passes
  // here but fails there.
  for (char c : text) {
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  }
  in_addr a;
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

int ResolveIPv4(const std::string& host, std::string* dotted_ip) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // EAI_SYSTEM means that errno holds the real cause; if errno is 0 the resolver's code is used,
  // so a failure never returns 0.
  if (rc != 0) return rc == EAI_SYSTEM ? (errno ? errno : rc) : rc;
  // Stays the result when no entry in the list yields an IPv4 address.
  int result = EAI_NONAME;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf))) {
      *dotted_ip = buf;
      result = 0;
      break;
    }
  }
  freeaddrinfo(res);
  return result;
}

int CreateTcpSocket(bool non_blocking, SocketHandle* out) {
  // Setting close-on-exec at creation leaves no gap in which another thread could start a child
  // that inherits the socket.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  if (non_blocking) {
    int rc = SetNonBlocking(s, true);
    if (rc != 0) {
      ::close(s);
      return rc;
    }
  }
  *out = s;
  return 0;
}

int SetNonBlocking(SocketHandle s, bool on) {
  int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0) return errno;
  // Only the one bit changes; the other status flags are written back as read.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(s, F_SETFL, flags) < 0 ? errno : 0;
}

int SetNoDelay(SocketHandle s, bool on) {
  // On turns off Nagle's algorithm, so small writes are not held back to be merged.
  int v = on ? 1 : 0;
  return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v)) < 0 ? errno : 0;
}

int StartConnect(SocketHandle s, const std::string& ip, std::uint16_t port) {
  sockaddr_in addr;
  if (!FillAddress(ip, port, &addr)) return EINVAL;
  for (;;) {
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return 0;
    if (errno == EINTR) continue;
    return errno;
  }
}

// EALREADY is what a repeated connect gives while the first is still under way, as can happen
// after the EINTR retry in StartConnect.
bool IsConnectInProgress(int error) { return error == EINPROGRESS || error == EALREADY; }

int FinishConnect(SocketHandle s) {
  int err = 0;
  socklen_t len = sizeof(err);
  // Reading SO_ERROR also clears it, so the connect's error can be fetched only once.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
  return err;
}

int ConnectWithTimeout(const std::string& ip, std::uint16_t port, int timeout_ms,
                       SocketHandle* out) {
  SocketHandle s;
  // The socket starts non-blocking so that WaitReady, not the kernel's own connect time-out,
  // limits the wait.
  int rc = CreateTcpSocket(true, &s);
  if (rc != 0) return rc;
  rc = StartConnect(s, ip, port);
  if (IsConnectInProgress(rc)) {
    std::vector<PollEntry> e(1);
    e[0].socket = s;
    e[0].want_write = true;
    int err = 0;
    int n = WaitReady(e, timeout_ms, &err);
    if (n < 0)
      rc = err;
    else if (n == 0)
      rc = ETIMEDOUT;
    else
      rc = FinishConnect(s);
  }
  // Callers get a blocking socket; if the mode cannot be restored, the connection is given up and
  // closed below.
  if (rc == 0) rc = SetNonBlocking(s, false);
  if (rc != 0) {
    ::close(s);
    return rc;
  }
  *out = s;
  return 0;
}

long Send(SocketHandle s, const void* data, std::size_t len, int* error) {
  for (;;) {
    // MSG_NOSIGNAL makes a broken connection return EPIPE instead of raising SIGPIPE, which would
    // end the process by default.
    ssize_t n = ::send(s, data, len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (error) *error = errno;
    return -1;
  }
}

long Recv(SocketHandle s, void* buf, std::size_t len, int* error) {
  for (;;) {
    ssize_t n = ::recv(s, buf, len, 0);
    // Zero passes through as the peer's orderly close; it is not an error.
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (error) *error = errno;
    return -1;
  }
}

bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

void ShutdownSend(SocketHandle s) {
  if (s != kInvalidSocket) ::shutdown(s, SHUT_WR);
}

void CloseSocket(SocketHandle s) {
  if (s != kInvalidSocket) ::close(s);
}

int Listen(const std::string& ip, std::uint16_t port, int backlog, SocketHandle* out,
           std::uint16_t* bound_port) {
  sockaddr_in addr;
  if (!FillAddress(ip, port, &addr)) return EINVAL;
  SocketHandle s;
  int rc = CreateTcpSocket(false, &s);
  if (rc != 0) return rc;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 || ::listen(s, backlog) < 0) {
    rc = errno;
    ::close(s);
    return rc;
  }
  // With port 0 the system picks the number at bind, so it has to be read back from the socket.
  if (bound_port) {
    std::string unused;
    rc = LocalAddress(s, &unused, bound_port);
    if (rc != 0) {
      ::close(s);
      return rc;
    }
  }
  *out = s;
  return 0;
}

int Accept(SocketHandle listener, SocketHandle* out, std::string* peer_ip,
           std::uint16_t* peer_port) {
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  for (;;) {
    // On Linux an accepted socket does not inherit the listener's O_NONBLOCK, and since only
    // SOCK_CLOEXEC is asked for, it starts in blocking mode.
    int s = ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (s >= 0) {
      char buf[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof(buf));
      if (peer_ip) *peer_ip = buf;
      if (peer_port) *peer_port = ntohs(addr.sin_port);
      *out = s;
      return 0;
    }
    if (errno == EINTR) continue;
    return errno;
  }
}

int LocalAddress(SocketHandle s, std::string* ip, std::uint16_t* port) {
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) < 0) return errno;
  char buf[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof(buf));
  if (ip) *ip = buf;
  if (port) *port = ntohs(addr.sin_port);
  return 0;
}

int WaitReady(std::vector<PollEntry>& entries, int timeout_ms, int* error) {
  // poll() has no descriptor-number ceiling, unlike select().
  std::vector<pollfd> fds(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    fds[i].fd = entries[i].socket;
    fds[i].events = static_cast<short>((entries[i].want_read ? POLLIN : 0) |
                                       (entries[i].want_write ? POLLOUT : 0));
    fds[i].revents = 0;
    // Cleared before the wait, so no flag from an earlier call survives, even when poll fails.
    entries[i].readable = entries[i].writable = entries[i].hangup = false;
  }
  // Fixed once, so signals cannot stretch the wait: 1000 ms interrupted after 300 ms leaves about
  // 700. The steady clock ignores changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int n;
  for (;;) {
    // Negative and zero values go to poll unchanged, meaning no limit and an immediate return.
    int wait = timeout_ms;
    if (timeout_ms > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    n = ::poll(fds.data(), fds.size(), wait);
    if (n >= 0) break;
    if (errno != EINTR) {
      if (error) *error = errno;
      return -1;
    }
  }
  int ready = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    short r = fds[i].revents;
    PollEntry& e = entries[i];
    e.hangup = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    // A hang-up counts as readable or writable only for an entry that asked for it, so its owner
    // makes the call that reveals the error or the end.
    e.readable = (r & POLLIN) != 0 || (e.want_read && e.hangup);
    e.writable = (r & POLLOUT) != 0 || (e.want_write && e.hangup);
    // An entry counts once even when both directions are ready, and a hang-up counts without any
    // wish set.
    if (e.readable || e.writable || e.hangup) ++ready;
  }
  return ready;
}

Waker::Waker() {
  int fds[2];
  // Both ends are non-blocking: Signal must not stall on a full pipe, and Drain must stop at an
  // empty one. If pipe2 fails, both handles stay invalid and valid() is false.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_ = fds[0];
    write_ = fds[1];
  }
}

Waker::~Waker() {
  if (read_ != kInvalidSocket) ::close(read_);
  if (write_ != kInvalidSocket) ::close(write_);
}

void Waker::Signal() {
  char c = 1;
  // A full pipe already guarantees a wake-up; the result can be ignored.
  ssize_t n = ::write(write_, &c, 1);
  (void)n;
}

void Waker::Drain() {
  char buf[64];
  // Reads until the empty pipe returns an error, so signals that piled up end as a single wake-up.
  while (::read(read_, buf, sizeof(buf)) > 0) {
  }
}

}  // namespace VeskCloud::os
