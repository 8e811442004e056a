// Windows side of os_socket.h, on Windows sockets 2.2. Error numbers are the
// WSA numbers themselves, so ToWsaError has nothing to map. Readiness waits
// use select(): unlike WSAPoll on many Windows 10 builds, it reports a
// non-blocking connect that failed (in the exception set) instead of waiting
// for the time-out. Windows' fd_set is a list of handles, not a bitmap, so
// the only ceiling is the entry count below.
#define FD_SETSIZE 1024
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "chatcore/platform/os_socket.h"

namespace VeskCloud::os {

namespace {

constexpr WORD kWinsockVersion = MAKEWORD(2, 2);
constexpr std::size_t kMaxWaitEntries = FD_SETSIZE;
// Joining the two ends of a waker over loopback takes microseconds; the
// limit only guards against a broken network stack.
constexpr int kWakerConnectMs = 5000;

// Every entry point makes sure the library is started, once per process,
// so a caller that never called StartSockets (a test, a tool) still works.
int EnsureStarted() {
  static const int result = [] {
    WSADATA data;
    return ::WSAStartup(kWinsockVersion, &data);
  }();
  return result;
}

SOCKET Raw(SocketHandle s) { return static_cast<SOCKET>(s); }

bool FillAddress(const std::string& ip, std::uint16_t port, sockaddr_in* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sin_family = AF_INET;
  addr->sin_port = htons(port);
  return ::inet_pton(AF_INET, ip.c_str(), &addr->sin_addr) == 1;
}

// Sockets stay with this process: a child started with inherited handles
// must not keep a connection open after its parent closed it.
void KeepFromChildren(SOCKET s) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

int SockLen(std::size_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

}  // namespace

int StartSockets() {
  EnsureStarted();
  WSADATA data;
  return ::WSAStartup(kWinsockVersion, &data);
}

int ToWsaError(int e) { return e; }

std::string ErrorText(int e) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(e), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string out = (n > 0 && text) ? std::string(text, n) : "error " + std::to_string(e);
  if (text) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

int LastSocketError() { return ::WSAGetLastError(); }

bool IsIPv4Literal(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  }
  in_addr a;
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

int ResolveIPv4(const std::string& host, std::string* dotted_ip) {
  if (int rc = EnsureStarted(); rc != 0) return rc;
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return rc;
  int result = WSAHOST_NOT_FOUND;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf))) {
      *dotted_ip = buf;
      result = 0;
      break;
    }
  }
  ::freeaddrinfo(res);
  return result;
}

int CreateTcpSocket(bool non_blocking, SocketHandle* out) {
  if (int rc = EnsureStarted(); rc != 0) return rc;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return ::WSAGetLastError();
  KeepFromChildren(s);
  const BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof(one));
  if (non_blocking) {
    const int rc = SetNonBlocking(s, true);
    if (rc != 0) {
      ::closesocket(s);
      return rc;
    }
  }
  *out = s;
  return 0;
}

int SetNonBlocking(SocketHandle s, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(Raw(s), FIONBIO, &mode) == 0 ? 0 : ::WSAGetLastError();
}

int SetNoDelay(SocketHandle s, bool on) {
  const BOOL v = on ? TRUE : FALSE;
  return ::setsockopt(Raw(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v),
                      sizeof(v)) == 0
             ? 0
             : ::WSAGetLastError();
}

int StartConnect(SocketHandle s, const std::string& ip, std::uint16_t port) {
  sockaddr_in addr;
  if (!FillAddress(ip, port, &addr)) return WSAEINVAL;
  if (::connect(Raw(s), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return 0;
  return ::WSAGetLastError();
}

bool IsConnectInProgress(int error) {
  return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS || error == WSAEALREADY;
}

int FinishConnect(SocketHandle s) {
  int err = 0;
  int len = sizeof(err);
  if (::getsockopt(Raw(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    return ::WSAGetLastError();
  }
  return err;
}

int ConnectWithTimeout(const std::string& ip, std::uint16_t port, int timeout_ms,
                       SocketHandle* out) {
  SocketHandle s;
  int rc = CreateTcpSocket(true, &s);
  if (rc != 0) return rc;
  rc = StartConnect(s, ip, port);
  if (IsConnectInProgress(rc)) {
    std::vector<PollEntry> e(1);
    e[0].socket = s;
    e[0].want_write = true;
    int err = 0;
    const int n = WaitReady(e, timeout_ms, &err);
    if (n < 0)
      rc = err;
    else if (n == 0)
      rc = WSAETIMEDOUT;
    else
      rc = FinishConnect(s);
  }
  if (rc == 0) rc = SetNonBlocking(s, false);
  if (rc != 0) {
    ::closesocket(Raw(s));
    return rc;
  }
  *out = s;
  return 0;
}

long Send(SocketHandle s, const void* data, std::size_t len, int* error) {
  // Windows has no SIGPIPE: a send to a closed peer just fails.
  const int n = ::send(Raw(s), static_cast<const char*>(data), SockLen(len), 0);
  if (n != SOCKET_ERROR) return n;
  if (error) *error = ::WSAGetLastError();
  return -1;
}

long Recv(SocketHandle s, void* buf, std::size_t len, int* error) {
  const int n = ::recv(Raw(s), static_cast<char*>(buf), SockLen(len), 0);
  if (n != SOCKET_ERROR) return n;
  if (error) *error = ::WSAGetLastError();
  return -1;
}

bool IsWouldBlock(int error) { return error == WSAEWOULDBLOCK; }

void ShutdownSend(SocketHandle s) {
  if (s != kInvalidSocket) ::shutdown(Raw(s), SD_SEND);
}

void CloseSocket(SocketHandle s) {
  if (s != kInvalidSocket) ::closesocket(Raw(s));
}

int Listen(const std::string& ip, std::uint16_t port, int backlog, SocketHandle* out,
           std::uint16_t* bound_port) {
  sockaddr_in addr;
  if (!FillAddress(ip, port, &addr)) return WSAEINVAL;
  SocketHandle s;
  int rc = CreateTcpSocket(false, &s);
  if (rc != 0) return rc;
  // No other socket may take this port while it is bound here.
  const BOOL one = TRUE;
  ::setsockopt(Raw(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof(one));
  if (::bind(Raw(s), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(Raw(s), backlog) != 0) {
    rc = ::WSAGetLastError();
    ::closesocket(Raw(s));
    return rc;
  }
  if (bound_port) {
    std::string unused;
    rc = LocalAddress(s, &unused, bound_port);
    if (rc != 0) {
      ::closesocket(Raw(s));
      return rc;
    }
  }
  *out = s;
  return 0;
}

int Accept(SocketHandle listener, SocketHandle* out, std::string* peer_ip,
           std::uint16_t* peer_port) {
  sockaddr_in addr;
  int len = sizeof(addr);
  const SOCKET s = ::accept(Raw(listener), reinterpret_cast<sockaddr*>(&addr), &len);
  if (s == INVALID_SOCKET) return ::WSAGetLastError();
  KeepFromChildren(s);
  // An accepted socket takes the listener's mode on Windows; POSIX's is
  // always blocking, which callers expect.
  SetNonBlocking(s, false);
  char buf[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof(buf));
  if (peer_ip) *peer_ip = buf;
  if (peer_port) *peer_port = ntohs(addr.sin_port);
  *out = s;
  return 0;
}

int LocalAddress(SocketHandle s, std::string* ip, std::uint16_t* port) {
  sockaddr_in addr;
  int len = sizeof(addr);
  if (::getsockname(Raw(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return ::WSAGetLastError();
  }
  char buf[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof(buf));
  if (ip) *ip = buf;
  if (port) *port = ntohs(addr.sin_port);
  return 0;
}

int WaitReady(std::vector<PollEntry>& entries, int timeout_ms, int* error) {
  if (entries.size() > kMaxWaitEntries) {
    if (error) *error = WSAEINVAL;
    return -1;
  }
  fd_set readers, writers, failures;
  FD_ZERO(&readers);
  FD_ZERO(&writers);
  FD_ZERO(&failures);
  bool any = false;
  for (PollEntry& e : entries) {
    e.readable = e.writable = e.hangup = false;
    if (e.socket == kInvalidSocket || (!e.want_read && !e.want_write)) continue;
    if (e.want_read) FD_SET(Raw(e.socket), &readers);
    if (e.want_write) FD_SET(Raw(e.socket), &writers);
    FD_SET(Raw(e.socket), &failures);
    any = true;
  }
  // select() refuses empty sets: with nothing to watch, only the time passes.
  if (!any) {
    if (timeout_ms < 0) {
      if (error) *error = WSAEINVAL;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return 0;
  }
  timeval tv;
  timeval* limit = nullptr;
  if (timeout_ms >= 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    limit = &tv;
  }
  const int n = ::select(0, &readers, &writers, &failures, limit);
  if (n == SOCKET_ERROR) {
    if (error) *error = ::WSAGetLastError();
    return -1;
  }
  int ready = 0;
  for (PollEntry& e : entries) {
    if (e.socket == kInvalidSocket) continue;
    const SOCKET s = Raw(e.socket);
    e.hangup = FD_ISSET(s, &failures) != 0;
    e.readable = (e.want_read && FD_ISSET(s, &readers)) || (e.want_read && e.hangup);
    e.writable = (e.want_write && FD_ISSET(s, &writers)) || (e.want_write && e.hangup);
    if (e.readable || e.writable || e.hangup) ++ready;
  }
  return ready;
}

Waker::Waker() {
  // A loopback pair: the listener lives only until the two ends are joined.
  SocketHandle listener = kInvalidSocket;
  std::uint16_t port = 0;
  if (Listen("127.0.0.1", 0, 1, &listener, &port) != 0) return;
  SocketHandle writer = kInvalidSocket;
  SocketHandle reader = kInvalidSocket;
  std::uint16_t writer_port = 0;
  std::uint16_t peer_port = 0;
  std::string peer_ip;
  const bool joined = ConnectWithTimeout("127.0.0.1", port, kWakerConnectMs, &writer) == 0 &&
                      LocalAddress(writer, nullptr, &writer_port) == 0 &&
                      Accept(listener, &reader, &peer_ip, &peer_port) == 0;
  CloseSocket(listener);
  // Another local program could have connected first: only our own end counts.
  if (!joined || peer_ip != "127.0.0.1" || peer_port != writer_port) {
    CloseSocket(reader);
    CloseSocket(writer);
    return;
  }
  SetNonBlocking(reader, true);
  SetNonBlocking(writer, true);
  SetNoDelay(writer, true);
  read_ = reader;
  write_ = writer;
}

Waker::~Waker() {
  CloseSocket(read_);
  CloseSocket(write_);
}

void Waker::Signal() {
  const char c = 1;
  // A full buffer already guarantees a wake-up; the result can be ignored.
  ::send(Raw(write_), &c, 1, 0);
}

void Waker::Drain() {
  char buf[64];
  while (::recv(Raw(read_), buf, sizeof(buf), 0) > 0) {
  }
}

}  // namespace VeskCloud::os
