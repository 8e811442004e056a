/*
 * Serves many non-blocking sessions from one thread. A turn of Run waits, runs posted actions,
 * accepts, reads and hands packets to the Policy, fires timers, writes queued output and then
 * frees dead sessions. Send and SendBytes only queue, and Close only marks, so a Session reference
 * held by a callback stays valid until Reap ends the turn. Other threads must go through Post,
 * whose list is locked; sessions, timers and pending ids are not. Linux waits with epoll, other
 * platforms with a poll list rebuilt for each wait.
 */
#include "chatcore/protocol/testing/vmtp_loop.h"

#include <algorithm>
#include <cerrno>

#if defined(_WIN32)
#include <winsock2.h>
#endif
#if defined(__linux__)
#include <sys/epoll.h>
#include <unistd.h>
#endif

#include "chatcore/platform/os_time.h"
#include "chatcore/protocol/vmtp_bodies.h"
#include "chatcore/protocol/vmtp_package.h"

namespace vmtploop {

namespace os = VeskCloud::os;

namespace {

constexpr std::size_t kReadChunk = 20480;
// Queued packets joined into one write up to this size.
constexpr std::size_t kMergedWriteBytes = 64 * 1024;
// Nothing timed is pending: wake now and then anyway (posted actions wake
// the loop at once through the waker).
constexpr int kIdleWaitMs = 1000;
// Links taken per turn, so a burst of connects cannot starve the others.
constexpr int kAcceptsPerTurn = 64;
// A listener that cannot take a link for want of descriptors stays readable:
// it is left alone this long rather than waking the loop on every turn.
constexpr int kAcceptPauseMs = 100;
// Tags of the two sockets that are not sessions (session ids start at 1).
constexpr std::uint64_t kListenerTag = 0;
constexpr std::uint64_t kWakerTag = ~std::uint64_t{0};
#if defined(__linux__)
constexpr int kEventsPerWait = 256;
#endif

// Separates shortages that pass with time from other accept failures such as would-block. Only a
// shortage pauses the listener.
bool OutOfResources(int error) {
#if defined(_WIN32)
  return error == WSAEMFILE || error == WSAENOBUFS;
#else
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
#endif
}

}  // namespace

VmtpLoop::VmtpLoop(Policy& policy) : policy_(policy) {
#if defined(__linux__)
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  // Watched from construction on, so the signal of a Post made before Start is still pending when
  // the loop first waits.
  Watch(waker_.read_handle(), kWakerTag);
#endif
}

VmtpLoop::~VmtpLoop() {
  Stop();
#if defined(__linux__)
  if (epoll_ >= 0) close(epoll_);
#endif
}

void VmtpLoop::Watch(os::SocketHandle socket, std::uint64_t tag) {
#if defined(__linux__)
  epoll_event ev{};
  // Level-triggered: input left unread is reported again by the next wait, so one Recv per session
  // and turn is enough.
  ev.events = EPOLLIN;
  ev.data.u64 = tag;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &ev);
#else
  (void)socket;
  (void)tag;
#endif
}

void VmtpLoop::WatchWrite(Session& s, bool on) {
  if (s.watch_write_ == on) return;
  s.watch_write_ = on;
#if defined(__linux__)
  epoll_event ev{};
  // EPOLL_CTL_MOD replaces the whole event set, so EPOLLIN has to be given again or reading would
  // stop.
  ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
  ev.data.u64 = s.id_;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, s.socket_, &ev);
#endif
}

void VmtpLoop::Unwatch(os::SocketHandle socket) {
#if defined(__linux__)
  epoll_ctl(epoll_, EPOLL_CTL_DEL, socket, nullptr);
#else
  (void)socket;
#endif
}

int VmtpLoop::Listen(const std::string& ip, std::uint16_t port, int backlog) {
  int rc = os::Listen(ip, port, backlog, &listener_, &port_);
  if (rc == 0) {
    os::SetNonBlocking(listener_, true);
    Watch(listener_, kListenerTag);
  }
  listen_ip_ = ip;
  backlog_ = backlog;
  return rc;
}

int VmtpLoop::SetAccepting(bool on) {
  const bool listening = listener_ != os::kInvalidSocket;
  if (on == listening) return 0;
  if (!on) {
    Unwatch(listener_);
    os::CloseSocket(listener_);
    listener_ = os::kInvalidSocket;
    return 0;
  }
  // port_ holds the number that the first Listen obtained, so a listener started on port 0 comes
  // back on the same port and clients can reconnect to it.
  std::uint16_t port = port_;
  int rc = os::Listen(listen_ip_, port_, backlog_, &listener_, &port);
  if (rc == 0) {
    os::SetNonBlocking(listener_, true);
    Watch(listener_, kListenerTag);
  }
  return rc;
}

bool VmtpLoop::Start(const std::string& thread_name) {
  return thread_.Start(thread_name, [this] { Run(); });
}

void VmtpLoop::Stop() {
  {
    std::lock_guard<std::mutex> l(post_mu_);
    if (stopped_) return;
    stopped_ = true;
    // stop_ is set by an action on the loop thread, so Run can read it without a lock.
    posted_.push_back([this] { stop_ = true; });
  }
  waker_.Signal();
  thread_.Join();
  // The loop thread has been joined, so its state may be touched here. These sessions end without
  // OnClose, and their queued output is dropped.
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

// Picks the earliest of the idle limit, the first timer and the paced gaps. At now = 5000, a timer
// due at 5030 and a gap ending at 5100 give 30; with neither the result is 1000, and an overdue
// timer gives 0.
int VmtpLoop::NextTimeout(std::uint64_t now) const {
  std::uint64_t due = now + kIdleWaitMs;
  if (!timers_.empty()) due = std::min(due, timers_.begin()->first);
  // Only a paced gap needs a timed wake; output held back by a full socket
  // waits for the socket to say it takes more.
  for (std::uint64_t id : pending_) {
    auto it = sessions_.find(id);
    if (it != sessions_.end() && it->second->next_write_ms_ > now)
      due = std::min(due, it->second->next_write_ms_);
  }
  return due <= now ? 0 : static_cast<int>(due - now);
}

void VmtpLoop::Wait(int timeout_ms, Ready* ready) {
#if defined(__linux__)
  epoll_event events[kEventsPerWait];
  // An interrupted or failed wait returns -1, which leaves ready empty; the turn still runs
  // actions, timers and writes.
  int n = epoll_wait(epoll_, events, kEventsPerWait, timeout_ms);
  for (int i = 0; i < n; ++i) {
    const std::uint64_t tag = events[i].data.u64;
    if (tag == kListenerTag)
      ready->listener = true;
    else if (tag == kWakerTag)
      ready->waker = true;
    else if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP))
      ready->sessions.push_back(tag);
    // EPOLLOUT alone: the turn's write pass tries every pending session.
  }
#else
  std::vector<os::PollEntry> entries;
  std::vector<std::uint64_t> order;
  const std::uint64_t now = os::MonotonicMs();
  // Without a listener (SetAccepting(false)) the first slot watches the
  // waker twice, so the slots keep their places.
  const bool listening = listener_ != os::kInvalidSocket && !accept_paused_;
  entries.push_back({listening ? listener_ : waker_.read_handle(), true});
  entries.push_back({waker_.read_handle(), true});
  for (auto& [id, s] : sessions_) {
    os::PollEntry e;
    e.socket = s->socket_;
    e.want_read = true;
    // Write interest waits for the gap to end, since a writable socket would otherwise wake the
    // loop at once throughout the gap.
    e.want_write = !s->out_.empty() && s->next_write_ms_ <= now;
    entries.push_back(e);
    order.push_back(id);
  }
  int err = 0;
  os::WaitReady(entries, timeout_ms, &err);
  ready->listener = listening && entries[0].readable;
  ready->waker = entries[1].readable;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (entries[i + 2].readable || entries[i + 2].hangup) ready->sessions.push_back(order[i]);
  }
#endif
}

void VmtpLoop::Run() {
  Ready ready;
  std::vector<std::uint64_t> writing;
  while (!stop_) {
    ready.listener = ready.waker = false;
    ready.sessions.clear();
    Wait(NextTimeout(os::MonotonicMs()), &ready);
    // Draining comes before the list is taken. A Post landing in between has its action run now
    // and costs at most one needless wake; in the opposite order its signal could be swallowed
    // while the action waits.
    if (ready.waker) waker_.Drain();
    std::vector<std::function<void()>> actions;
    {
      std::lock_guard<std::mutex> l(post_mu_);
      // Swapping lets the actions run without the lock, so an action may call Post itself; what it
      // adds runs in the next turn.
      actions.swap(posted_);
    }
    for (auto& a : actions) a();
    if (stop_) break;
    if (ready.listener && listener_ != os::kInvalidSocket) Accept();
    for (std::uint64_t id : ready.sessions) {
      Session* s = Find(id);
      if (s && !s->dead_) ReadFrom(*s);
    }
    RunTimers(os::MonotonicMs());
    const std::uint64_t now = os::MonotonicMs();
    // Iterates over a copy, because the loop erases ids from pending_ as it goes.
    writing.assign(pending_.begin(), pending_.end());
    for (std::uint64_t id : writing) {
      Session* s = Find(id);
      if (!s || s->dead_ || s->out_.empty()) {
        pending_.erase(id);
        continue;
      }
      if (s->next_write_ms_ > now) continue;  // paced: NextTimeout wakes the loop
      WriteTo(*s, now);
      if (s->dead_ || s->out_.empty()) {
        pending_.erase(id);
        if (!s->dead_) WatchWrite(*s, false);
      } else {
        // Left over: the socket was full, or a paced gap began.
        WatchWrite(*s, s->next_write_ms_ <= now);
      }
    }
    Reap();
  }
}

void VmtpLoop::Accept() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    os::SocketHandle fd = os::kInvalidSocket;
    const int error = os::Accept(listener_, &fd);
    if (error != 0) {
      if (OutOfResources(error)) PauseAccepting(error);
      return;
    }
    os::SetNonBlocking(fd, true);
    os::SetNoDelay(fd, true);
    auto s = std::make_unique<Session>();
    // Ids count upward and are not reused, so a stale id in a timer or ready list finds no session
    // rather than a different one.
    s->id_ = next_id_++;
    s->socket_ = fd;
    Watch(fd, s->id_);
    // Taken before the unique_ptr moves into the map; the Session object itself stays at the same
    // address.
    Session& ref = *s;
    sessions_[s->id_] = std::move(s);
    policy_.OnOpen(ref);
  }
}

void VmtpLoop::PauseAccepting(int error) {
  if (accept_paused_) return;
  accept_paused_ = true;
  Unwatch(listener_);
  // Session id 0 ties the timer to no session, so RunTimers runs it unconditionally.
  At(os::MonotonicMs() + kAcceptPauseMs, 0, [this] {
    accept_paused_ = false;
    if (listener_ != os::kInvalidSocket) Watch(listener_, kListenerTag);
  });
  policy_.OnAcceptPaused(error, kAcceptPauseMs);
}

void VmtpLoop::ReadFrom(Session& s) {
  std::uint8_t buf[kReadChunk];
  const std::size_t room = std::min(sizeof buf, s.reader_.free_space());
  int err = 0;
  // Asks for at least one byte even without room, because a zero-length read returns 0, which
  // would be taken below for the peer closing.
  const long n = os::Recv(s.socket_, buf, room == 0 ? 1 : room, &err);
  if (n < 0 && os::IsWouldBlock(err)) return;
  if (n <= 0) {
    Close(s);
    return;
  }
  s.reader_.Feed(buf, static_cast<std::size_t>(n));
  // One read can complete several packets, so the reader is emptied in a loop. It stops early when
  // a callback closes the session.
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
    // Decoding happens right before dispatch, so a cipher switched in OnPacket already applies to
    // the next packet from the same read.
    VeskCloud::DecodeBody(*r.packet, s.cipher_);
    policy_.OnPacket(s, *r.packet);
  }
}

void VmtpLoop::WriteTo(Session& s, std::uint64_t now) {
  while (!s.out_.empty()) {
    // Unpaced packets queued in one turn leave in one write: the bytes and
    // their order are the same, the system calls fewer.
    const auto unpaced = [](const Session::Segment& g) {
      return g.pace.chunk == 0 && g.pace.gap_ms == 0;
    };
    if (s.out_.size() > 1 && unpaced(s.out_.front())) {
      // The first segment may be partly sent. Its sent offset moves along with it, so the appended
      // bytes follow its unsent rest.
      Session::Segment first = std::move(s.out_.front());
      s.out_.pop_front();
      while (!s.out_.empty() && unpaced(s.out_.front()) &&
             first.bytes.size() + s.out_.front().bytes.size() <= kMergedWriteBytes) {
        first.bytes += s.out_.front().bytes;
        s.out_.pop_front();
      }
      s.out_.push_front(std::move(first));
    }
    Session::Segment& seg = s.out_.front();
    const std::size_t left = seg.bytes.size() - seg.sent;
    // A chunk of 0 means the whole rest. With chunk 4096 and a gap of 100 ms, 10000 bytes leave as
    // 4096, 4096 and 1808, and the gap after the last piece also delays the next segment.
    const std::size_t n = seg.pace.chunk ? std::min(seg.pace.chunk, left) : left;
    int err = 0;
    const long w = os::Send(s.socket_, seg.bytes.data() + seg.sent, n, &err);
    if (w < 0) {
      if (!os::IsWouldBlock(err)) Close(s);
      return;
    }
    seg.sent += static_cast<std::size_t>(w);
    s.queued_bytes_ -= static_cast<std::size_t>(w);
    // Copied out first, because pop_front destroys the segment that seg refers to.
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
    Timer t = std::move(timers_.begin()->second);
    // Removed before the action runs, since the action may add timers through At. One that is
    // already due by now fires in this same pass.
    timers_.erase(timers_.begin());
    if (t.session_id != 0) {
      Session* s = Find(t.session_id);
      if (!s || s->dead_) continue;
    }
    t.action();
  }
}

void VmtpLoop::Reap() {
  for (std::size_t i = 0; i < dying_.size(); ++i) {  // OnClose may close others
    auto it = sessions_.find(dying_[i]);
    if (it == sessions_.end()) continue;
    // OnClose still sees the session in the map with its socket open; descriptor, pending entry
    // and object go afterwards.
    policy_.OnClose(*it->second);
    Unwatch(it->second->socket_);
    os::CloseSocket(it->second->socket_);
    pending_.erase(it->first);
    sessions_.erase(it);
  }
  dying_.clear();
}

void VmtpLoop::Send(Session& s, std::uint8_t header, const std::uint8_t* body, std::size_t len,
                    Pace pace) {
  // Builds the packet with the cipher in force at this call, so a later cipher change does not
  // affect packets already queued.
  VeskCloud::CVmtpPackage pkg = VeskCloud::CVmtpPackage::Raw(header, body, len, s.cipher_);
  SendBytes(s, std::string(reinterpret_cast<const char*>(pkg.data()), pkg.size()), pace);
}

void VmtpLoop::SendBytes(Session& s, std::string bytes, Pace pace) {
  if (s.dead_ || bytes.empty()) return;
  // Overflow costs the whole session, not just this packet. With a limit of 1000 and 900 bytes
  // queued, 200 more report 1100 to the policy and close the link.
  if (s.queued_bytes_ + bytes.size() > output_limit_) {
    policy_.OnOutputOverflow(s, s.queued_bytes_ + bytes.size());
    Close(s);
    return;
  }
  s.queued_bytes_ += bytes.size();
  Session::Segment seg;
  seg.bytes = std::move(bytes);
  seg.pace = pace;
  s.out_.push_back(std::move(seg));
  // The write pass visits only the ids in pending_, so without this entry the bytes would stay
  // queued.
  pending_.insert(s.id_);
}

void VmtpLoop::CloseAfterFlush(Session& s) {
  s.close_after_flush_ = true;
  if (s.out_.empty()) Close(s);
}

void VmtpLoop::Close(Session& s) {
  // The dead_ check lists a session once however often it is closed. Clearing out_ invalidates
  // references to its segments, which is why WriteTo returns right after closing.
  if (!s.dead_) dying_.push_back(s.id_);
  s.dead_ = true;
  s.out_.clear();
  s.queued_bytes_ = 0;
}

void VmtpLoop::At(std::uint64_t due_ms, std::uint64_t session_id, std::function<void()> action) {
  // due_ms is an absolute time on the os::MonotonicMs clock. Nothing is signalled here, so calls
  // belong on the loop thread, where NextTimeout sees the timer before the next wait.
  timers_.emplace(due_ms, Timer{session_id, std::move(action)});
}

Session* VmtpLoop::Find(std::uint64_t id) {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.get();
}

void VmtpLoop::ForEach(const std::function<void(Session&)>& fn) {
  // fn may close sessions during the walk, because Close leaves the map unchanged.
  for (auto& [id, s] : sessions_) {
    if (!s->dead_) fn(*s);
  }
}

}  // namespace vmtploop
