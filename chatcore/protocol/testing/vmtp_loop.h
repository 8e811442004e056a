// The server side of a VMTP link, shared by the local IM service and the
// protocol tests' scripted server: accepts TCP links, reads and frames
// packets with each link's cipher, writes queued packets (optionally paced:
// a chunk size and a gap between chunks), and runs timed actions. What to
// answer is the policy's business.
//
// Waiting: epoll on Linux, so a turn costs what is ready rather than what
// is connected (the service carries a thousand links in load runs); poll
// over every link elsewhere.
//
// Threads: the loop owns one thread (started by Start, ended by Stop). Every
// Policy callback and every method marked "loop thread" runs on it; Post and
// Stop may be called from any other thread. Sessions are owned by the loop
// and live until after Policy::OnClose returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "chatcore/platform/os_socket.h"
#include "chatcore/platform/os_thread.h"
#include "chatcore/protocol/packet_reader.h"
#include "chatcore/protocol/received_packet.h"
#include "chatcore/protocol/session_cipher.h"

namespace vmtploop {

// Header bit of a PUBLISH or PUBACK repeated for another session.
inline constexpr std::uint8_t kVmtpDupFlag = 0x08;

// Output a link may have waiting before the loop gives up on its peer: far
// above any single packet a client accepts (16 MB), so only a peer that has
// stopped reading reaches it, and its backlog no longer grows without end.
inline constexpr std::size_t kDefaultOutputLimit = 32u * 1024u * 1024u;

// How a queued packet is written: all at once, or `chunk` bytes at a time
// with `gap_ms` between chunks.
struct Pace {
  std::size_t chunk = 0;  // 0: as much as the socket takes
  int gap_ms = 0;
};

class Session {
 public:
  std::uint64_t id() const { return id_; }
  // The cipher that frames what is read and written; a policy switches it
  // after the CONNACK that announces a new key has been queued.
  VeskCloud::SessionCipher& cipher() { return cipher_; }
  // Free for the policy (never touched by the loop).
  void* context = nullptr;

 private:
  friend class VmtpLoop;
  struct Segment {
    std::string bytes;
    std::size_t sent = 0;
    Pace pace;
  };
  std::uint64_t id_ = 0;
  VeskCloud::os::SocketHandle socket_ = VeskCloud::os::kInvalidSocket;
  VeskCloud::PacketReader reader_;
  VeskCloud::SessionCipher cipher_;
  std::deque<Segment> out_;
  std::size_t queued_bytes_ = 0;  // in out_, not yet written
  std::uint64_t next_write_ms_ = 0;
  bool close_after_flush_ = false;
  bool dead_ = false;
  bool watch_write_ = false;  // epoll: asked to hear when the socket takes more
};

class Policy {
 public:
  virtual ~Policy() = default;
  // A link was accepted.
  virtual void OnOpen(Session&) {}
  // One complete packet, its body already deciphered.
  virtual void OnPacket(Session& s, VeskCloud::ReceivedPacket& p) = 0;
  // The reader discarded the stream (bad checksum or length). Return true to
  // close the link, false to read on from the next byte that arrives.
  virtual bool OnStreamReset(Session&) { return false; }
  // The link's waiting output passed the output limit; the loop closes it
  // after this returns.
  virtual void OnOutputOverflow(Session&, std::size_t /*queued_bytes*/) {}
  // The link is going away (peer closed, error, or Close); the session is
  // still valid during the call.
  virtual void OnClose(Session&) {}
  // A link could not be taken for want of descriptors or memory (`error`,
  // the system's code); the loop stops watching the listener for
  // `pause_ms` instead of waking at once for the same waiting link.
  virtual void OnAcceptPaused(int /*error*/, int /*pause_ms*/) {}
};

class VmtpLoop {
 public:
  explicit VmtpLoop(Policy& policy);
  ~VmtpLoop();  // stops the thread and closes every socket
  VmtpLoop(const VmtpLoop&) = delete;
  VmtpLoop& operator=(const VmtpLoop&) = delete;

  // Before Start: binds and listens; returns 0 or the system error.
  int Listen(const std::string& ip, std::uint16_t port, int backlog);
  std::uint16_t port() const { return port_; }
  // Before Start: the output limit per link (default kDefaultOutputLimit).
  void SetOutputLimit(std::size_t bytes) { output_limit_ = bytes; }
  bool Start(const std::string& thread_name);
  // Any thread but the loop's; idempotent. Ends the thread, then closes
  // the listener and every link (without OnClose).
  void Stop();
  // Any thread: runs `action` on the loop thread soon.
  void Post(std::function<void()> action);

  // Loop thread only.
  // Frames `body` under `header` with the session's cipher and queues it.
  void Send(Session& s, std::uint8_t header, const std::uint8_t* body, std::size_t len,
            Pace pace = {});
  // Queues ready bytes as they are.
  void SendBytes(Session& s, std::string bytes, Pace pace = {});
  // Ends the link after what is queued has been written.
  void CloseAfterFlush(Session& s);
  // Ends the link at the end of this loop turn; queued output is dropped.
  void Close(Session& s);
  // Off closes the listening socket, so new connects to the port are
  // refused (connects not yet accepted are reset); on listens on the same
  // address again. Accepted links stay. Returns
  // 0 or the system error of listening again.
  int SetAccepting(bool on);
  // Runs `action` at monotonic `due_ms`, unless session `session_id` (0: no
  // session) has closed by then.
  void At(std::uint64_t due_ms, std::uint64_t session_id, std::function<void()> action);
  Session* Find(std::uint64_t id);
  // Every live session, in accept order.
  void ForEach(const std::function<void(Session&)>& fn);
  std::size_t session_count() const { return sessions_.size(); }

 private:
  struct Timer {
    std::uint64_t session_id;
    std::function<void()> action;
  };
  // What one wait found ready.
  struct Ready {
    bool listener = false;
    bool waker = false;
    std::vector<std::uint64_t> sessions;  // readable or hung up
  };
  void Run();
  void Wait(int timeout_ms, Ready* ready);
  // epoll only: registers, re-arms or forgets a socket (no-ops elsewhere).
  void Watch(VeskCloud::os::SocketHandle socket, std::uint64_t tag);
  void WatchWrite(Session& s, bool on);
  void Unwatch(VeskCloud::os::SocketHandle socket);
  int NextTimeout(std::uint64_t now) const;
  void Accept();
  void PauseAccepting(int error);
  void ReadFrom(Session& s);
  void WriteTo(Session& s, std::uint64_t now);
  void RunTimers(std::uint64_t now);
  void Reap();

  Policy& policy_;
  VeskCloud::os::SocketHandle listener_ = VeskCloud::os::kInvalidSocket;
  std::uint16_t port_ = 0;
  std::string listen_ip_;  // for SetAccepting(true)
  int backlog_ = 0;
  bool accept_paused_ = false;  // loop thread
  std::size_t output_limit_ = kDefaultOutputLimit;
  std::uint64_t next_id_ = 1;
  bool stop_ = false;                                           // loop thread
  std::map<std::uint64_t, std::unique_ptr<Session>> sessions_;  // loop thread
  // Sessions with queued output, and those closed this turn: the turn's
  // work is found here, never by a walk over every session (loop thread).
  std::set<std::uint64_t> pending_;
  std::vector<std::uint64_t> dying_;
  int epoll_ = -1;                              // Linux: the poller, made in the constructor
  std::multimap<std::uint64_t, Timer> timers_;  // loop thread, by due time
  std::mutex post_mu_;
  std::vector<std::function<void()>> posted_;  // guarded by post_mu_
  bool stopped_ = false;                       // guarded by post_mu_
  VeskCloud::os::Waker waker_;
  VeskCloud::os::Thread thread_;
};

}  // namespace vmtploop
