// The stream sockets of the control channel: a Unix socket or a loopback
// TCP port (control_address.h). One POSIX side (socket_posix.cpp) and one
// Windows side (socket_windows.cpp).
// Threads: a Socket belongs to one thread at a time; WaitReadable on the
// same Waker may run on many threads at once, and Signal from any thread
// wakes them all, for good.
#ifndef STANDIN_FLUTTER_ENGINE_SOCKET_H_
#define STANDIN_FLUTTER_ENGINE_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control_address.h"

namespace standin::os {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// Owns one socket; closes it when destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketHandle handle) : handle_(handle) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoSocket; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return handle_ != kNoSocket; }
  SocketHandle handle() const { return handle_; }
  void Close();

  // Bytes read into `buffer`; 0 at the end of the stream, -1 on an error.
  long Read(char* buffer, size_t size);
  // False when the peer has gone (never raises a signal).
  bool SendAll(std::string_view data);

 private:
  SocketHandle handle_ = kNoSocket;
};

// Something WaitReadable can wait on besides a socket; readable once
// Signal has been called, and from then on.
class Waker {
 public:
  Waker() = default;
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool Open(std::string* error);
  void Signal();
  // What WaitReadable watches.
  SocketHandle read_handle() const { return read_; }

 private:
  SocketHandle read_ = kNoSocket;
  SocketHandle write_ = kNoSocket;
};

enum class Readiness { kReadable, kWoken, kTimedOut, kFailed };

// Waits until `socket` is readable (or `waker`, when given, is signalled);
// `timeout_ms` < 0 waits without limit. A signalled waker wins.
Readiness WaitReadable(const Socket& socket, const Waker* waker, int timeout_ms);

// Listens on `address`. A stale Unix socket file is replaced, any other
// file there is an error. `bound` receives the address actually listened
// on (the chosen port for TCP port 0).
Socket Listen(const ControlAddress& address, ControlAddress* bound, std::string* error);
// The next connection, or an invalid socket when the listener failed.
Socket Accept(const Socket& listener);
// One attempt; an invalid socket with `error` set when nobody listens.
Socket Connect(const ControlAddress& address, std::string* error);
// Removes the socket file of a Unix address (nothing for TCP).
void RemoveSocketFile(const ControlAddress& address);

}  // namespace standin::os

#endif
