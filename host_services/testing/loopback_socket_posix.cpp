/*
 * Carries out the test servers' socket calls with POSIX sockets, the Socket value being the file
 * descriptor itself. A listener goes through WaitReadable and Accept, and each accepted connection
 * through Receive and SendAll until its owner closes it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host_services/testing/loopback_socket.h"

namespace deskhost::host_services::testing::net {
namespace {

constexpr int kBacklog = 16;

}  // namespace

Socket ListenOnLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return kNoSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for a free port, which getsockname reads back below.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, kBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

bool WaitReadable(Socket s, int timeout_ms) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  // True for a hang-up or error as well, which the next Receive reports; a timeout and a failed
  // poll both give false.
  return ::poll(&p, 1, timeout_ms) > 0;
}

Socket Accept(Socket listener) {
  const int c = ::accept(static_cast<int>(listener), nullptr, nullptr);
  return c < 0 ? kNoSocket : c;
}

long Receive(Socket s, char* buffer, size_t size) {
  return static_cast<long>(::recv(static_cast<int>(s), buffer, size, 0));
}

void SendAll(Socket s, const char* data, size_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL a peer that has closed could end the process through SIGPIPE.
    const ssize_t n = ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void Close(Socket s) { ::close(static_cast<int>(s)); }

}  // namespace deskhost::host_services::testing::net
