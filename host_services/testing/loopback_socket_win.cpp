/*
 * Carries out the test servers' socket calls with Winsock, turning SOCKET handles into the shared
 * Socket type and back. ListenOnLoopback starts Winsock before it opens a socket; the other calls
 * work on that listener or on connections accepted from it, so they do not start it again.
 */
#include <winsock2.h>
// After winsock2.h, which it needs.
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "host_services/testing/loopback_socket.h"

namespace deskhost::host_services::testing::net {
namespace {

constexpr int kBacklog = 16;
constexpr WORD kWinsockVersion = MAKEWORD(2, 2);

// Winsock is started once for the process and never stopped: test servers
// may run until the process ends.
bool Started() {
  // A local static is initialized once even when several threads arrive together, and a failed
  // start is remembered too.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(kWinsockVersion, &data) == 0;
  }();
  return started;
}

// SOCKET is unsigned and as wide as a pointer, so a handle survives the trip through intptr_t.
SOCKET Native(Socket s) { return static_cast<SOCKET>(s); }

}  // namespace

Socket ListenOnLoopback(int* port) {
  if (!Started()) return kNoSocket;
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) return kNoSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname fills in the real one.
  addr.sin_port = 0;
  int len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, kBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(fd);
    return kNoSocket;
  }
  *port = ntohs(addr.sin_port);
  return static_cast<Socket>(fd);
}

bool WaitReadable(Socket s, int timeout_ms) {
  WSAPOLLFD p{Native(s), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, timeout_ms) > 0;
}

Socket Accept(Socket listener) {
  const SOCKET c = ::accept(Native(listener), nullptr, nullptr);
  return c == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(c);
}

long Receive(Socket s, char* buffer, size_t size) {
  // Winsock takes the length as an int, so a larger size is capped before the cast.
  const int want = static_cast<int>(std::min<size_t>(size, INT_MAX));
  return ::recv(Native(s), buffer, want, 0);
}

void SendAll(Socket s, const char* data, size_t size) {
  while (size > 0) {
    const int want = static_cast<int>(std::min<size_t>(size, INT_MAX));
    const int n = ::send(Native(s), data, want, 0);
    if (n <= 0) return;
    // A send may take fewer bytes than asked, and a capped one leaves a rest; the loop goes on
    // from there.
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void Close(Socket s) { ::closesocket(Native(s)); }

}  // namespace deskhost::host_services::testing::net
