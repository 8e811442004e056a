// Thin wrappers over the operating system's IPv4 TCP sockets. One header for
// every platform; the sides live in os_socket_posix.cpp and os_socket_win.cpp.
//
// Errors are returned as the platform's error number (errno on POSIX, the
// Windows socket number from WSAGetLastError on Windows); 0 means success.
// `ToWsaError` maps a platform number to the Windows socket numbers the
// protocol engine reports (10054, 10060, 10061, ...), so callers on every
// platform speak the same codes.
//
// Threads: every function may be called from any thread; a socket handle is
// used by one thread at a time (its owner) unless stated otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VeskCloud::os {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kInvalidSocket = ~static_cast<SocketHandle>(0);
#else
using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;
#endif

// Windows socket error numbers, used as the common vocabulary.
inline constexpr int kWsaWouldBlock = 10035;
inline constexpr int kWsaInProgress = 10036;
inline constexpr int kWsaNetDown = 10050;
inline constexpr int kWsaNetUnreachable = 10051;
inline constexpr int kWsaConnReset = 10054;
inline constexpr int kWsaTimedOut = 10060;
inline constexpr int kWsaConnRefused = 10061;
inline constexpr int kWsaHostUnreachable = 10065;

// Starts the system's socket library where it needs starting (Windows
// sockets 2.2; each call is one more start, kept until the process ends).
// Nothing elsewhere. Every function below starts it by itself once as well.
// Any thread. Returns 0 or the error.
int StartSockets();

// Maps a platform error number to the Windows socket number; numbers
// without a Windows counterpart are returned unchanged.
int ToWsaError(int platform_error);

// Human-readable text of a platform error number.
std::string ErrorText(int platform_error);

// The platform error number of the last failed socket call on this thread.
int LastSocketError();

// True when `text` is a dotted-quad IPv4 address (four decimal parts).
bool IsIPv4Literal(const std::string& text);

// Resolves `host` to its first IPv4 address in dotted form. Returns 0 or the
// resolver's error (an EAI_* value on POSIX, never 0 on failure). Blocks.
int ResolveIPv4(const std::string& host, std::string* dotted_ip);

// Creates an IPv4 stream socket, not inherited by child processes.
// `non_blocking` puts it in non-blocking mode; SO_KEEPALIVE is set on every
// socket made here, and SO_REUSEADDR on POSIX (on Windows that option lets
// another socket take a bound port, so it stays off).
int CreateTcpSocket(bool non_blocking, SocketHandle* out);

int SetNonBlocking(SocketHandle s, bool on);
int SetNoDelay(SocketHandle s, bool on);

// Starts a connect to `ip:port`. Returns 0 when connected at once,
// EINPROGRESS (POSIX) or WSAEWOULDBLOCK (Windows) while the connect proceeds
// on a non-blocking socket (use IsConnectInProgress to test), or the error.
int StartConnect(SocketHandle s, const std::string& ip, std::uint16_t port);
bool IsConnectInProgress(int error);

// After a non-blocking connect became writable: 0 when it succeeded, else the
// connect's error.
int FinishConnect(SocketHandle s);

// Connects a new blocking socket to `ip:port`, giving up after `timeout_ms`
// (ETIMEDOUT). On success *out holds the connected socket in blocking mode.
int ConnectWithTimeout(const std::string& ip, std::uint16_t port, int timeout_ms,
                       SocketHandle* out);

// Sends up to `len` bytes; never raises SIGPIPE. Returns the count sent, or -1
// with *error set (EAGAIN/EWOULDBLOCK on a full non-blocking socket: test with
// IsWouldBlock).
long Send(SocketHandle s, const void* data, std::size_t len, int* error);

// Sends everything, waiting for writability on non-blocking sockets. Returns
// 0 or the error.
int SendAll(SocketHandle s, const void* data, std::size_t len);

// Receives up to `len` bytes. Returns the count (0 when the peer closed), or
// -1 with *error set.
long Recv(SocketHandle s, void* buf, std::size_t len, int* error);

bool IsWouldBlock(int error);

void ShutdownSend(SocketHandle s);
void CloseSocket(SocketHandle s);

// Listens on `ip:port` (port 0 picks a free one) and reports the bound port.
int Listen(const std::string& ip, std::uint16_t port, int backlog, SocketHandle* out,
           std::uint16_t* bound_port);

// Accepts one connection, in blocking mode whatever the listener's mode;
// *peer_ip/*peer_port may be null.
int Accept(SocketHandle listener, SocketHandle* out, std::string* peer_ip = nullptr,
           std::uint16_t* peer_port = nullptr);

// Local address of a bound or connected socket.
int LocalAddress(SocketHandle s, std::string* ip, std::uint16_t* port);

// Readiness waiting in the manner of select(): each entry names what to wait
// for; on return the result flags say what is ready. `hangup` includes errors
// and peer closes, which also count as readable so the owner reads the end.
struct PollEntry {
  SocketHandle socket = kInvalidSocket;
  bool want_read = false;
  bool want_write = false;
  bool readable = false;
  bool writable = false;
  bool hangup = false;
};

// Waits up to `timeout_ms` (negative: without limit). Returns the number of
// ready entries (0 on time-out) or -1 with *error set. EINTR is retried.
int WaitReady(std::vector<PollEntry>& entries, int timeout_ms, int* error);

// A wake-up handle that another thread can signal to end a WaitReady early:
// add `read_handle()` to the entries with want_read and call Drain() when it
// becomes readable. A pipe on POSIX; on Windows, whose socket waits see only
// sockets, a connected loopback socket pair. Owned by the waiting thread;
// Signal() is thread-safe.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  bool valid() const { return read_ != kInvalidSocket; }
  SocketHandle read_handle() const { return read_; }
  void Signal();
  void Drain();

 private:
  SocketHandle read_ = kInvalidSocket;
  SocketHandle write_ = kInvalidSocket;
};

}  // namespace VeskCloud::os
