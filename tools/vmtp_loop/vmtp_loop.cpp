/*
 * Drives a listener and its sessions from one thread, with a Policy deciding what the packets
 * mean. Each turn of Run waits for sockets, runs posted actions, accepts links, reads, fires
 * timers, writes queued output and then reaps closed sessions. Input goes through a session's
 * reader and cipher to the policy; output waits in the session's queue until WriteTo sends it at
 * the segment's pace. Session state has no lock of its own, so other threads hand work over
 * through Post. Listen comes before Start, and Stop joins the thread before it frees the sessions.
 */
#include "tools/vmtp_loop/vmtp_loop.h"

#include <algorithm>

#include "chatcore/platform/os_time.h"
#include "chatcore/protocol/vmtp_bodies.h"
#include "chatcore/protocol/vmtp_package.h"

namespace vmtploop {

namespace os = VeskCloud::os;

namespace {

// Upper bound on what one session reads per turn, since ReadFrom makes a single Recv call; a busy
// link therefore cannot hold up the others.
constexpr std::size_t kReadChunk = 20480;
// Nothing timed is pending: wake now and then anyway (posted actions wake
// the loop at once through the waker).
constexpr int kIdleWaitMs = 1000;
// Links taken per turn, so a burst of connects cannot starve the others.
constexpr int kAcceptsPerTurn = 64;

}  // namespace

VmtpLoop::VmtpLoop(Policy& policy) : policy_(policy) {}

VmtpLoop::~VmtpLoop() { Stop(); }

int VmtpLoop::Listen(const std::string& ip, std::uint16_t port, int backlog) {
  int rc = os::Listen(ip, port, backlog, &listener_, &port_);
  if (rc == 0) os::SetNonBlocking(listener_, true);
  listen_ip_ = ip;
  backlog_ = backlog;
  return rc;
}

int VmtpLoop::SetAccepting(bool on) {
  const bool listening = listener_ != os::kInvalidSocket;
  if (on == listening) return 0;
  if (!on) {
    os::CloseSocket(listener_);
    listener_ = os::kInvalidSocket;
    return 0;
  }
  // Reopens the port found by the first Listen, so a server started on port 0 comes back where its
  // clients expect it. The local copy keeps port_ unchanged whatever this call writes.
  std::uint16_t port = port_;
  int rc = os::Listen(listen_ip_, port_, backlog_, &listener_, &port);
  if (rc == 0) os::SetNonBlocking(listener_, true);
  return rc;
}

bool VmtpLoop::Start(const std::string& thread_name) {
  return thread_.Start(thread_name, [this] { Run(); });
}

// A second call, such as the destructor's after an explicit Stop, returns at the stopped_ check.
// The flag stop_ is set by a posted action, so only the loop thread writes it, and the sockets are
// closed after Join, when that thread no longer uses them.
void VmtpLoop::Stop() {
  {
    std::lock_guard<std::mutex> l(post_mu_);
    if (stopped_) return;
    stopped_ = true;
    posted_.push_back([this] { stop_ = true; });
  }
  waker_.Signal();
  thread_.Join();
  for (auto& [id, s] : sessions_) os::CloseSocket(s->socket_);
  sessions_.clear();
  os::CloseSocket(listener_);
  listener_ = os::kInvalidSocket;
}

void VmtpLoop::Post(std::function<void()> action) {
  {
    std::lock_guard<std::mutex> l(post_mu_);
    posted_.push_back(std::move(action));
  }
  waker_.Signal();
}

int VmtpLoop::NextTimeout(std::uint64_t now) const {
  // With now at 5000 and the first timer due at 5200 the wait is 200 ms; with no timer and no
  // output it is 1000. A timer already due at 4900 gives 0, because the comparison comes before
  // the unsigned subtraction, which would wrap.
  std::uint64_t due = now + kIdleWaitMs;
  if (!timers_.empty()) due = std::min(due, timers_.begin()->first);
  for (const auto& [id, s] : sessions_) {
    if (!s->out_.empty()) due = std::min(due, s->next_write_ms_);
  }
  return due <= now ? 0 : static_cast<int>(due - now);
}

void VmtpLoop::Run() {
  std::vector<os::PollEntry> entries;
  std::vector<Session*> order;
  while (!stop_) {
    std::uint64_t now = os::MonotonicMs();
    entries.clear();
    order.clear();
    // Without a listener (SetAccepting(false)) the first slot watches the
    // waker twice, so the slots keep their places.
    const bool listening = listener_ != os::kInvalidSocket;
    entries.push_back({listening ? listener_ : waker_.read_handle(), true});
    entries.push_back({waker_.read_handle(), true});
    for (auto& [id, s] : sessions_) {
      os::PollEntry e;
      e.socket = s->socket_;
      e.want_read = true;
      e.want_write = !s->out_.empty() && s->next_write_ms_ <= now;
      entries.push_back(e);
      order.push_back(s.get());
    }
    int err = 0;
    os::WaitReady(entries, NextTimeout(now), &err);
    // Drained before the queue is taken: a Post that lands in between leaves the waker signalled
    // and is seen next turn. The other way round its signal could be swallowed and the action
    // would wait for the next wake-up.
    if (entries[1].readable) waker_.Drain();
    std::vector<std::function<void()>> actions;
    {
      std::lock_guard<std::mutex> l(post_mu_);
      actions.swap(posted_);
    }
    // Runs without post_mu_, so an action may itself call Post; what it adds runs on the next
    // turn.
    for (auto& a : actions) a();
    if (stop_) break;
    // Both checks count: without a listener at the wait, slot 0 was the waker, and an action may
    // have closed the listener since.
    if (listening && listener_ != os::kInvalidSocket && entries[0].readable) Accept();
    now = os::MonotonicMs();
    // Session i sits in slot i + 2, after the listener and the waker. Links accepted this turn are
    // not in `order`, and its pointers hold because sessions are erased only in Reap.
    for (std::size_t i = 0; i < order.size(); ++i) {
      Session& s = *order[i];
      if (!s.dead_ && (entries[i + 2].readable || entries[i + 2].hangup)) ReadFrom(s);
    }
    RunTimers(os::MonotonicMs());
    now = os::MonotonicMs();
    for (auto& [id, s] : sessions_) {
      if (!s->dead_ && !s->out_.empty() && s->next_write_ms_ <= now) WriteTo(*s, now);
    }
    Reap();
  }
}

void VmtpLoop::Accept() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    os::SocketHandle fd = os::kInvalidSocket;
    if (os::Accept(listener_, &fd) != 0) return;
    os::SetNonBlocking(fd, true);
    os::SetNoDelay(fd, true);
    auto s = std::make_unique<Session>();
    s->id_ = next_id_++;
    s->socket_ = fd;
    Session& ref = *s;
    // Stored before OnOpen, so the policy can already find the session by its id.
    sessions_[s->id_] = std::move(s);
    policy_.OnOpen(ref);
  }
}

void VmtpLoop::ReadFrom(Session& s) {
  std::uint8_t buf[kReadChunk];
  const std::size_t room = std::min(sizeof buf, s.reader_.free_space());
  int err = 0;
  // Asks for at least one byte, because a read of zero bytes would return 0 and be taken for the
  // end of the stream.
  const long n = os::Recv(s.socket_, buf, room == 0 ? 1 : room, &err);
  if (n < 0 && os::IsWouldBlock(err)) return;
  if (n <= 0) {
    Close(s);
    return;
  }
  s.reader_.Feed(buf, static_cast<std::size_t>(n));
  // One read may complete several packets. The cipher is passed anew for each, so a handler that
  // changes it affects the next packet, and a handler that closes the session ends the loop.
  while (!s.dead_) {
    VeskCloud::ReaderResult r = s.reader_.Next(s.cipher_);
    if (r.reset) {
      s.reader_.Clear();
      if (policy_.OnStreamReset(s)) {
        Close(s);
        return;
      }
    }
    if (!r.packet) break;
    VeskCloud::DecodeBody(*r.packet, s.cipher_);
    policy_.OnPacket(s, *r.packet);
  }
}

void VmtpLoop::WriteTo(Session& s, std::uint64_t now) {
  while (!s.out_.empty()) {
    Session::Segment& seg = s.out_.front();
    const std::size_t left = seg.bytes.size() - seg.sent;
    // A chunk of 0 means no limit. With chunk 10 and gap 50, a 25-byte segment goes out as 10, 10
    // and 5 bytes, 50 ms apart, if the socket takes each chunk whole.
    const std::size_t n = seg.pace.chunk ? std::min(seg.pace.chunk, left) : left;
    int err = 0;
    const long w = os::Send(s.socket_, seg.bytes.data() + seg.sent, n, &err);
    if (w < 0) {
      if (!os::IsWouldBlock(err)) Close(s);
      return;
    }
    seg.sent += static_cast<std::size_t>(w);
    // Copied first, because pop_front destroys the segment that `seg` refers to.
    const int gap = seg.pace.gap_ms;
    if (seg.sent == seg.bytes.size()) s.out_.pop_front();
    if (gap > 0) {
      s.next_write_ms_ = now + static_cast<std::uint64_t>(gap);
      return;
    }
    if (static_cast<std::size_t>(w) < n) return;  // the socket is full
  }
  if (s.close_after_flush_) Close(s);
}

void VmtpLoop::RunTimers(std::uint64_t now) {
  while (!timers_.empty() && timers_.begin()->first <= now) {
    // Taken out of the container before it runs, so the action may add timers. Session id 0 marks
    // a timer tied to no session; others are dropped once their session is gone or dead.
    Timer t = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    if (t.session_id != 0) {
      Session* s = Find(t.session_id);
      if (!s || s->dead_) continue;
    }
    t.action();
  }
}

void VmtpLoop::Reap() {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second->dead_) {
      policy_.OnClose(*it->second);
      os::CloseSocket(it->second->socket_);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void VmtpLoop::Send(Session& s, std::uint8_t header, const std::uint8_t* body, std::size_t len,
                    Pace pace) {
  // The cipher is applied now, not when the bytes leave, so a later key change does not touch
  // packets already queued.
  VeskCloud::CVmtpPackage pkg = VeskCloud::CVmtpPackage::Raw(header, body, len, s.cipher_);
  SendBytes(s, std::string(reinterpret_cast<const char*>(pkg.data()), pkg.size()), pace);
}

void VmtpLoop::SendBytes(Session& s, std::string bytes, Pace pace) {
  if (s.dead_ || bytes.empty()) return;
  Session::Segment seg;
  seg.bytes = std::move(bytes);
  seg.pace = pace;
  s.out_.push_back(std::move(seg));
}

void VmtpLoop::CloseAfterFlush(Session& s) {
  s.close_after_flush_ = true;
  if (s.out_.empty()) Close(s);
}

// Only marks the session and drops its unsent output. The object lives until Reap, so callers up
// the stack and loops over sessions_ may go on using their references.
void VmtpLoop::Close(Session& s) {
  s.dead_ = true;
  s.out_.clear();
}

// Takes no lock and does not wake the loop, so it belongs on the loop thread; other threads reach
// it through Post.
void VmtpLoop::At(std::uint64_t due_ms, std::uint64_t session_id, std::function<void()> action) {
  timers_.emplace(due_ms, Timer{session_id, std::move(action)});
}

Session* VmtpLoop::Find(std::uint64_t id) {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.get();
}

void VmtpLoop::ForEach(const std::function<void(Session&)>& fn) {
  for (auto& [id, s] : sessions_) {
    if (!s->dead_) fn(*s);
  }
}

}  // namespace vmtploop
