/*
 * Runs non-blocking TCP connections and the readiness loop that drives them. Connect starts the
 * handshake and registers the socket with its SocketHandler; Select then completes connects,
 * flushes queued output and reads, and the virtual callbacks run with the socket's mutex released.
 * Send writes directly while nothing is queued, otherwise it appends to the queue and wakes the
 * loop. The mutex protects state, descriptor and queue against concurrent senders, while the
 * handler's socket list has no lock and depends on staying on one thread.
 */
#include "chatcore/protocol/tcp_socket.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "chatcore/platform/os_time.h"
#include "chatcore/protocol/connection_config.h"
#include "chatcore/protocol/protocol_log.h"

namespace VeskCloud {
namespace {
std::atomic<int> g_next_socket_id{1};
}

TcpSocket::TcpSocket(SocketHandler* handler) : handler_(handler), id_(g_next_socket_id++) {}

TcpSocket::~TcpSocket() {
  // Leaving the handler first matters to Select, which looks a socket up in sockets_ again before
  // using its pointer.
  if (handler_ != nullptr) handler_->Remove(this);
  Close();
}

TcpSocket::State TcpSocket::state() const {
  std::lock_guard<os::Mutex> lock(mutex_);
  return state_;
}

int TcpSocket::Connect(const std::string& host, uint16_t port) {
  std::string ip = host;
  if (!os::IsIPv4Literal(host)) {
    // A name that does not resolve fails before a descriptor exists, so there is nothing to
    // release and the state stays as it was.
    if (os::ResolveIPv4(host, &ip) != 0) return os::kWsaHostUnreachable;
  }
  os::SocketHandle fd = os::kInvalidSocket;
  if (int err = os::CreateTcpSocket(true, &fd); err != 0) return os::ToWsaError(err);
  connect_started_ms_ = os::MonotonicMs();
  const int err = os::StartConnect(fd, ip, port);
  {
    std::lock_guard<os::Mutex> lock(mutex_);
    fd_ = fd;
    if (err == 0) {
      state_ = State::kConnected;
    } else if (os::IsConnectInProgress(err)) {
      state_ = State::kConnecting;
    } else {
      os::CloseSocket(fd_);
      fd_ = os::kInvalidSocket;
      state_ = State::kClosed;
      return os::ToWsaError(err);
    }
  }
  handler_->Add(this);
  // Runs after the lock is released, so an override may call state, Send or Close, which take the
  // mutex themselves.
  if (err == 0) OnConnected();
  return 0;
}

long TcpSocket::Send(const uint8_t* data, size_t len) {
  std::unique_lock<os::Mutex> lock(mutex_);
  if (state_ == State::kClosed) {
    ProtoLog("P-reason-C;;;send;;;socket closed");
    return -2;
  }
  if (fd_ == os::kInvalidSocket) {
    ProtoLog("P-reason-C;;;send;;;socket invalid");
    return -2;
  }
  if (state_ != State::kConnected) {
    ProtoLog("P-reason-C;;;send;;;socket not connected");
    return -3;
  }
  size_t sent = 0;
  // A direct write is allowed only on an empty queue; otherwise new bytes would overtake older
  // ones. Would-block counts as zero bytes sent, so the whole buffer is queued.
  if (queue_.empty()) {
    int error = 0;
    const long n = os::Send(fd_, data, len, &error);
    if (n < 0 && !os::IsWouldBlock(error)) {
      ProtoLog("P-more-C;;;sock_send;;;%d;;;%s", os::ToWsaError(error),
               os::ErrorText(error).c_str());
      return -1;
    }
    sent = n > 0 ? static_cast<size_t>(n) : 0;
  }
  bool queued = false;
  while (sent < len) {
    // Tops up the last block before starting another. With blocks of 20480 bytes, 50000 unsent
    // bytes on an empty queue become 20480, 20480 and 9040.
    if (queue_.empty() || queue_.back().size() >= kWriteQueueBlock) queue_.emplace_back();
    std::vector<uint8_t>& block = queue_.back();
    const size_t take = std::min(len - sent, kWriteQueueBlock - block.size());
    block.insert(block.end(), data + sent, data + sent + take);
    sent += take;
    queued = true;
  }
  lock.unlock();
  // Select fixes its write interest before it waits, so without this wake the queued bytes could
  // sit until its timeout.
  if (queued) handler_->Wake();
  return static_cast<long>(len);
}

bool TcpSocket::wants_write() const {
  std::lock_guard<os::Mutex> lock(mutex_);
  // A pending connect reports its completion as writability. A connected socket asks only while
  // data is queued, because an idle one is normally writable and would keep the loop spinning.
  return state_ == State::kConnecting || (state_ == State::kConnected && !queue_.empty());
}

void TcpSocket::HandleWritable() {
  int error = 0;
  {
    std::lock_guard<os::Mutex> lock(mutex_);
    while (!queue_.empty() && state_ == State::kConnected) {
      std::vector<uint8_t>& block = queue_.front();
      const long n = os::Send(fd_, block.data(), block.size(), &error);
      if (n < 0) {
        if (os::IsWouldBlock(error)) return;
        break;
      }
      // After a partial write the unsent rest stays at the front, and the next writable turn
      // continues from there.
      block.erase(block.begin(), block.begin() + n);
      if (!block.empty()) return;
      queue_.pop_front();
    }
    // A failed send leaves its block queued, so a non-empty queue on a connected socket means the
    // error path below.
    if (queue_.empty() || state_ != State::kConnected) return;
  }
  ProtoLog("P-more-C;;;sock_send;;;%d;;;%s", os::ToWsaError(error), os::ErrorText(error).c_str());
  Close();
  OnEnd(os::ToWsaError(error));
}

void TcpSocket::HandleReadable() {
  uint8_t buf[kSocketReadSize];
  const size_t room = std::min(sizeof buf, ReceiveRoom());
  // With no room the bytes stay in the kernel's buffer, and TCP flow control slows the peer until
  // the owner has space again.
  if (room == 0) return;
  int error = 0;
  long n;
  {
    std::lock_guard<os::Mutex> lock(mutex_);
    if (state_ != State::kConnected) return;
    n = os::Recv(fd_, buf, room, &error);
  }
  if (n > 0) {
    OnRawData(buf, static_cast<size_t>(n));
    return;
  }
  if (n < 0 && os::IsWouldBlock(error)) return;
  int wsa;
  if (n == 0) {
    wsa = os::kWsaTimedOut;
    ProtoLog("P-reason-C;;;recv_timeout;;;%d", wsa);
  } else {
    wsa = os::ToWsaError(error);
    ProtoLog("P-more-C;;;sock_recv;;;%d;;;%s", wsa, os::ErrorText(error).c_str());
  }
  Close();
  OnEnd(wsa);
}

void TcpSocket::Close() {
  std::lock_guard<os::Mutex> lock(mutex_);
  if (fd_ != os::kInvalidSocket) {
    if (state_ == State::kConnected) {
      // Closing with unread input can make TCP send a reset that discards data still on its way to
      // the peer, so sending is shut down and pending input is read first.
      os::ShutdownSend(fd_);
      uint8_t sink[kDrainBeforeClose];
      int error = 0;
      os::Recv(fd_, sink, sizeof sink, &error);
    }
    os::CloseSocket(fd_);
    fd_ = os::kInvalidSocket;
  }
  state_ = State::kClosed;
  queue_.clear();
}

SocketHandler::SocketHandler() = default;

void SocketHandler::Add(TcpSocket* socket) {
  if (std::find(sockets_.begin(), sockets_.end(), socket) != sockets_.end()) return;
  if (sockets_.size() >= static_cast<size_t>(kMaxSockets)) {
    ProtoLog("P-reason-C;;;sock_connect;;;select:%u,socket limitation",
             static_cast<unsigned>(sockets_.size()));
    return;
  }
  sockets_.push_back(socket);
}

void SocketHandler::Remove(TcpSocket* socket) {
  sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), socket), sockets_.end());
}

void SocketHandler::Select(uint32_t timeout_ms) {
  std::vector<os::PollEntry> entries;
  std::vector<TcpSocket*> owners;
  entries.reserve(sockets_.size() + 1);
  os::PollEntry wake;
  wake.socket = waker_.read_handle();
  wake.want_read = true;
  // The waker takes slot 0, so owners[i] belongs to entries[i + 1]. Skipped sockets are added to
  // neither list, which keeps the two in step.
  entries.push_back(wake);
  for (TcpSocket* s : sockets_) {
    const TcpSocket::State st = s->state();
    if (st != TcpSocket::State::kConnecting && st != TcpSocket::State::kConnected) continue;
    os::PollEntry e;
    e.socket = s->fd_;
    e.want_read = st == TcpSocket::State::kConnected;
    e.want_write = s->wants_write();
    entries.push_back(e);
    owners.push_back(s);
  }
  int error = 0;
  const int ready = os::WaitReady(entries, static_cast<int>(timeout_ms), &error);
  if (ready <= 0) return;
  if (entries[0].readable) waker_.Drain();
  for (size_t i = 0; i < owners.size(); ++i) {
    TcpSocket* s = owners[i];
    const os::PollEntry& e = entries[i + 1];
    // A callback may have removed sockets; skip any that left the set.
    if (std::find(sockets_.begin(), sockets_.end(), s) == sockets_.end()) continue;
    // Read afresh, because a callback for an earlier socket may have closed this one since the
    // wait.
    const TcpSocket::State st = s->state();
    if (st == TcpSocket::State::kConnecting) {
      // A failed connect may show up as hangup or readable rather than writable, so any of the
      // three leads to FinishConnect, which gives the real outcome.
      if (!e.writable && !e.hangup && !e.readable) continue;
      const int err = os::FinishConnect(s->fd_);
      if (err == 0) {
        {
          std::lock_guard<os::Mutex> lock(s->mutex_);
          s->state_ = TcpSocket::State::kConnected;
        }
        s->OnConnected();
      } else {
        const int wsa = os::ToWsaError(err);
        ProtoLog("P-more-C;;;onconnectfailed;;;%d;;;%d", s->id(), wsa);
        s->Close();
        s->OnConnectFailed(wsa);
      }
      continue;
    }
    if (st != TcpSocket::State::kConnected) continue;
    if (e.writable) s->HandleWritable();
    // HandleWritable may just have closed the socket, hence the second state check. A hangup also
    // goes through the read path, where Recv yields remaining bytes or the end.
    if ((e.readable || e.hangup) && s->state() == TcpSocket::State::kConnected) s->HandleReadable();
  }
}

}  // namespace VeskCloud
