// Non-blocking IPv4 TCP sockets multiplexed by one select loop
// (SocketHandler). The loop, connect completion, reads and closing run on
// the loop's thread (the channel's worker). Send may be called from any
// thread; it writes at once when nothing is queued and queues the rest,
// which the loop flushes when the socket becomes writable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "chatcore/platform/os_socket.h"
#include "chatcore/platform/os_thread.h"

namespace VeskCloud {

class SocketHandler;

class TcpSocket {
 public:
  enum class State { kIdle, kConnecting, kConnected, kClosed };

  explicit TcpSocket(SocketHandler* handler);
  virtual ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Worker thread. Resolves host (first IPv4 address) and starts a
  // non-blocking connect. Returns 0 or the error (Windows socket numbers).
  int Connect(const std::string& host, uint16_t port);

  // Any thread. Returns len when the bytes were written or queued, -2 when
  // the socket is invalid or closed, -3 when it is not connected, -1 on a
  // write error.
  long Send(const uint8_t* data, size_t len);

  // Worker thread: shuts down sending, drains up to 1000 pending bytes and
  // closes. Idempotent.
  void Close();

  State state() const;
  bool is_connected() const { return state() == State::kConnected; }
  uint64_t connect_started_ms() const { return connect_started_ms_; }
  int id() const { return id_; }

 protected:
  // Worker thread callbacks.
  virtual void OnConnected() {}
  virtual void OnConnectFailed(int /*wsa_error*/) {}
  // Reads up to max bytes (the owner's receive room) are handed here.
  virtual void OnRawData(const uint8_t* /*data*/, size_t /*len*/) {}
  virtual size_t ReceiveRoom() const { return 20480; }
  // The connection ended: 10060 for a read of 0 bytes, else the error.
  virtual void OnEnd(int /*wsa_error*/) {}

 private:
  friend class SocketHandler;
  // Worker thread, from the select loop.
  void HandleWritable();
  void HandleReadable();
  bool wants_write() const;

  SocketHandler* handler_;
  const int id_;
  os::SocketHandle fd_ = os::kInvalidSocket;
  uint64_t connect_started_ms_ = 0;

  mutable os::Mutex mutex_;  // guards state_, fd_ validity for writers, queue_
  State state_ = State::kIdle;
  std::deque<std::vector<uint8_t>> queue_;  // blocks of at most 20480 bytes
};

// The select loop over at most 64 sockets. Owned by one channel; Select and
// Add/Remove run on its worker thread, Wake on any thread.
class SocketHandler {
 public:
  SocketHandler();
  bool valid() const { return waker_.valid(); }

  void Add(TcpSocket* socket);
  void Remove(TcpSocket* socket);
  // Waits up to timeout_ms and dispatches what became ready.
  void Select(uint32_t timeout_ms);
  void Wake() { waker_.Signal(); }

 private:
  os::Waker waker_;
  std::vector<TcpSocket*> sockets_;
};

}  // namespace VeskCloud
