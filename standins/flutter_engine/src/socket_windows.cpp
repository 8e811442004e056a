/*
 * Does socket work through Winsock, over TCP on IPv4 loopback only. Listen, Connect and
 * Waker::Open start Winsock before they create a socket; the other calls work on handles that came
 * from these, so they do not start it themselves. WaitReadable uses select, which on Windows takes
 * only sockets, and that is why the waker is a socket too. Failure comes back as an empty Socket,
 * false or kFailed, with text in *error where the function takes one.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "socket.h"

namespace standin::os {
namespace {

constexpr int kBacklog = 16;

SOCKET Sock(SocketHandle h) { return static_cast<SOCKET>(h); }

// Winsock is started once per process and never stopped: sockets may live
// until the process ends.
bool StartWinsock(std::string* error) {
  // The static initialiser runs once even if several threads arrive together. Its result is kept,
  // so after a failure each later call reports the same code.
  static int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  // WSAStartup returns its error code directly, so LastError is not used here.
  if (result != 0) *error = "winsock start failed: " + std::to_string(result);
  return result == 0;
}

std::string LastError() { return "winsock error " + std::to_string(WSAGetLastError()); }

// Not inherited by programs the process starts.
SOCKET NewSocket(int type, int protocol) {
  return WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Returns true when the address is refused, so callers stop on true.
bool RefuseUnix(const ControlAddress& address, std::string* error) {
  if (address.kind != ControlAddress::Kind::kUnixPath) return false;
  *error = "Unix socket paths are not available on Windows; use tcp:127.0.0.1:PORT";
  return true;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = kNoSocket;
  }
  return *this;
}

void Socket::Close() {
  if (handle_ != kNoSocket) closesocket(Sock(handle_));
  handle_ = kNoSocket;
}

// Returns the byte count, 0 once the peer has closed its side, or -1 on error.
long Socket::Read(char* buffer, size_t size) {
  const int n = recv(Sock(handle_), buffer, static_cast<int>(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// send may take fewer bytes than offered, so the loop continues from the new offset. Empty data
// succeeds without a call.
bool Socket::SendAll(std::string_view data) {
  for (size_t off = 0; off < data.size();) {
    const int w = send(Sock(handle_), data.data() + off, static_cast<int>(data.size() - off), 0);
    if (w == SOCKET_ERROR || w == 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// write_ holds the same socket as read_, so it is closed once. A second close could hit a handle
// that has since been given to another socket.
Waker::~Waker() {
  if (read_ != kNoSocket) closesocket(Sock(read_));
}

// A UDP socket connected to itself: Signal sends it one datagram, which
// nobody reads, so it stays readable for every waiter.
bool Waker::Open(std::string* error) {
  if (!StartWinsock(error)) return false;
  SOCKET s = NewSocket(SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in addr = Loopback(0);
  int len = sizeof(addr);
  // Binding to port 0 picks a free port, getsockname tells which, and connecting to that same
  // address makes the socket its own peer. A connected UDP socket drops datagrams from other
  // senders, so they cannot cause a false wake.
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    *error = LastError();
    if (s != INVALID_SOCKET) closesocket(s);
    return false;
  }
  read_ = static_cast<SocketHandle>(s);
  write_ = read_;
  return true;
}

void Waker::Signal() {
  const char byte = 1;
  if (write_ != kNoSocket) send(Sock(write_), &byte, 1, 0);
}

Readiness WaitReadable(const Socket& socket, const Waker* waker, int timeout_ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(Sock(socket.handle()), &readable);
  if (waker != nullptr) FD_SET(Sock(waker->read_handle()), &readable);
  // Splits milliseconds into seconds and microseconds: 2500 gives 2 and 500000.
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // Winsock ignores the first argument. A negative timeout passes null, which waits without limit.
  const int n = select(0, &readable, nullptr, nullptr, timeout_ms < 0 ? nullptr : &limit);
  if (n == SOCKET_ERROR) return Readiness::kFailed;
  if (n == 0) return Readiness::kTimedOut;
  // select leaves only the ready sockets in the set. The waker is tested first, so a wake wins
  // over incoming data.
  if (waker != nullptr && FD_ISSET(Sock(waker->read_handle()), &readable)) return Readiness::kWoken;
  return Readiness::kReadable;
}

Socket Listen(const ControlAddress& address, ControlAddress* bound, std::string* error) {
  if (RefuseUnix(address, error) || !StartWinsock(error)) return Socket();
  Socket s(static_cast<SocketHandle>(NewSocket(SOCK_STREAM, IPPROTO_TCP)));
  sockaddr_in addr = Loopback(address.port);
  int len = sizeof(addr);
  // No other program may take over the port while the engine listens.
  const BOOL exclusive = TRUE;
  // The chain stops at the first failing call, so LastError describes that call. getsockname comes
  // last because a requested port of 0 is replaced by a real one only at bind.
  if (!s.valid() ||
      setsockopt(Sock(s.handle()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&exclusive), sizeof(exclusive)) != 0 ||
      bind(Sock(s.handle()), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(Sock(s.handle()), kBacklog) != 0 ||
      getsockname(Sock(s.handle()), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = LastError();
    return Socket();
  }
  *bound = address;
  bound->port = ntohs(addr.sin_port);
  return s;
}

Socket Accept(const Socket& listener) {
  const SOCKET s = accept(Sock(listener.handle()), nullptr, nullptr);
  if (s == INVALID_SOCKET) return Socket();
  // Accepted sockets inherit nothing of the flag; keep them private too.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return Socket(static_cast<SocketHandle>(s));
}

// A Unix address is refused before Winsock is started.
Socket Connect(const ControlAddress& address, std::string* error) {
  if (RefuseUnix(address, error) || !StartWinsock(error)) return Socket();
  Socket s(static_cast<SocketHandle>(NewSocket(SOCK_STREAM, IPPROTO_TCP)));
  sockaddr_in addr = Loopback(address.port);
  if (!s.valid() ||
      connect(Sock(s.handle()), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    *error = LastError();
    return Socket();
  }
  return s;
}

// Listen accepts no Unix paths here, so there is no file to remove.
void RemoveSocketFile(const ControlAddress&) {}

}  // namespace standin::os
