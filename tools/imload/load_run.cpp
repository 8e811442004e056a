/*
 * One epoll loop drives every session's socket. Connect opens the links, and Turn passes each
 * ready one to OnEvent, which finishes the connect, reads packets or flushes pending bytes.
 * RunStep sends by the clock through SendOne and calls Turn in between, so arrivals are read while
 * sending goes on. SendOne and OnDelivery meet in step_, whose tables are indexed by the sequence
 * number carried in the message text. Connect must come before RunStep, because SendOne looks its
 * sender and recipient up in links_.
 */
#include "tools/imload/load_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "chatcore/protocol/packet_reader.h"
#include "chatcore/protocol/payload_codec.h"
#include "chatcore/protocol/protocol_log.h"
#include "chatcore/protocol/received_packet.h"
#include "chatcore/protocol/session_cipher.h"
#include "chatcore/protocol/vmtp_bodies.h"
#include "chatcore/protocol/vmtp_constants.h"
#include "chatcore/protocol/vmtp_package.h"

namespace imload {

namespace {

namespace vc = VeskCloud;

constexpr int kMaxEvents = 512;
constexpr std::size_t kReadChunk = 16384;
// Stored and counted, as a client marks a text message.
constexpr std::int64_t kStoredCounted = 0x03;
constexpr char kTopic[] = "ppMsgP";
// A publish on another topic is still acknowledged when its QoS asks for it, but is not counted as
// a delivery.
constexpr char kPushTopic[] = "s_msg";
// The body text: "imload STEP SEQ MICROSECONDS".
constexpr char kMarker[] = "imload ";
// Each user writes to a circle of this many others, as people do; a message
// to a new peer every time would mostly measure the service's memory for
// conversations.
constexpr int kPeers = 4;
constexpr int kEndingsShown = 5;

// The steady clock cannot jump, and sender and recipient share this process, so two stamps can be
// subtracted directly.
std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Session 7 is user "u0007", signed in with token "t-u0007".
std::string UserOf(int i) {
  // Four digits is a minimum width: index 12345 gives "u12345", and the longest int still fits the
  // buffer.
  char name[16];
  std::snprintf(name, sizeof name, "u%04d", i);
  return name;
}

std::string TokenOf(int i) { return "t-" + UserOf(i); }

}  // namespace

// One session. The state moves from kConnecting through kSigningIn to kReady, and kDead is final.
// A dead link stays in links_, so that the indexes held by epoll and by step_ keep pointing at the
// right session.
struct LoadRun::Link {
  int index = 0;
  int fd = -1;
  enum State { kConnecting, kSigningIn, kReady, kDead } state = kConnecting;
  vc::PacketReader reader;
  vc::SessionCipher cipher;
  std::string out;  // written from out_sent on
  std::size_t out_sent = 0;
  // Mirrors whether EPOLLOUT is registered for fd; Queue and Flush decide by it, so it must change
  // together with the epoll registration.
  bool watching_write = false;
  std::uint16_t next_id = 0;
  std::string user;
};

LoadRun::LoadRun(RunOptions options) : options_(std::move(options)) {
  vc::LoadPayloadSchema();
  // A thousand sign-ins would each log their version line.
  vc::SetProtocolLogLevel(1);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
}

// The links go first, since CloseAll still takes their sockets out of epoll_.
LoadRun::~LoadRun() {
  CloseAll();
  if (epoll_ >= 0) close(epoll_);
}

int LoadRun::live_sessions() const {
  int n = 0;
  for (const auto& l : links_) n += l->state == Link::kReady;
  return n;
}

// Returns early with *elapsed_ms untouched when the address is bad or a socket cannot be opened;
// links already added are closed by CloseAll or the destructor.
bool LoadRun::Connect(std::int64_t* elapsed_ms, std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.ip.c_str(), &addr.sin_addr) != 1) {
    *error = "bad address " + options_.ip;
    return false;
  }
  const std::int64_t start = NowUs();
  for (int i = 0; i < options_.sessions; ++i) {
    auto l = std::make_unique<Link>();
    l->index = i;
    l->user = UserOf(i);
    l->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (l->fd < 0) {
      *error = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    int one = 1;
    // Without this, Nagle's algorithm could hold small packets back and add its delay to the
    // measured latency.
    setsockopt(l->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // On a non-blocking socket EINPROGRESS is the normal answer; FinishConnect learns the real
    // outcome once epoll reports the socket.
    if (connect(l->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      *error = std::string("connect: ") + std::strerror(errno);
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    // Events carry the position in links_, which equals Link::index because links are appended in
    // order and never removed.
    ev.data.u32 = static_cast<std::uint32_t>(i);
    l->watching_write = true;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, l->fd, &ev);
    links_.push_back(std::move(l));
  }
  // Widened before multiplying, as a time-out above about 2147 seconds would overflow an int in
  // microseconds. The wait also ends as soon as each session has either signed in or failed.
  const std::int64_t deadline = start + std::int64_t{options_.connect_timeout_ms} * 1000;
  while (signed_in_ + failed_ < options_.sessions && NowUs() < deadline) Turn(50);
  *elapsed_ms = (NowUs() - start) / 1000;
  if (signed_in_ == options_.sessions) return true;
  *error = std::to_string(signed_in_) + " of " + std::to_string(options_.sessions) +
           " sessions signed in" + (first_failure_.empty() ? "" : "; first failure: ") +
           first_failure_;
  return false;
}

// Handles at most kMaxEvents links. Registration is level-triggered, so links left over are
// reported by the next call; an interrupted wait returns -1 and simply handles none.
void LoadRun::Turn(int timeout_ms) {
  epoll_event events[kMaxEvents];
  const int n = epoll_wait(epoll_, events, kMaxEvents, timeout_ms);
  for (int i = 0; i < n; ++i) {
    Link& l = *links_[events[i].data.u32];
    if (l.state != Link::kDead) OnEvent(l, events[i].events);
  }
}

void LoadRun::OnEvent(Link& l, std::uint32_t events) {
  if (l.state == Link::kConnecting) {
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) FinishConnect(l);
    return;
  }
  // Errors and hang-ups go through ReadFrom, where recv yields the reason to report. It may kill
  // the link and close its socket, hence the second state check before Flush.
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ReadFrom(l);
  if (l.state != Link::kDead && (events & EPOLLOUT)) Flush(l);
}

// SO_ERROR holds the result of the connect. On success the sign-in packet is only buffered,
// because EPOLLOUT is still being watched; the next write event sends it.
void LoadRun::FinishConnect(Link& l) {
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(l.fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return Kill(l, std::strerror(err));
  l.state = Link::kSigningIn;
  vc::ConnectFields f;
  f.app_key = options_.app_key;
  f.token = TokenOf(l.index);
  f.client_id = "imload-" + std::to_string(l.index);
  vc::CVmtpConnect p(f, false);
  Queue(l, p.data(), p.size());
}

// Ends a link once; repeated calls do nothing. The old state picks the counter, so it is read
// before being overwritten: before sign-in the link adds to failed_, afterwards it leaves
// signed_in_.
void LoadRun::Kill(Link& l, const char* why) {
  if (l.state == Link::kDead) return;
  if (l.state != Link::kReady) {
    ++failed_;
    if (first_failure_.empty()) first_failure_ = l.user + ": " + why;
  } else {
    --signed_in_;
    // A server that dies ends every session: the first few say why.
    if (++ended_ <= kEndingsShown)
      std::fprintf(stderr, "imload: session %s ended: %s\n", l.user.c_str(), why);
  }
  l.state = Link::kDead;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, l.fd, nullptr);
  close(l.fd);
  l.fd = -1;
}

// Appends, then sends at once unless a write event is already awaited, in which case Flush runs
// from OnEvent. That Flush can kill the link, so callers must check the state before using the
// socket again.
void LoadRun::Queue(Link& l, const std::uint8_t* bytes, std::size_t n) {
  if (l.state == Link::kDead || n == 0) return;
  l.out.append(reinterpret_cast<const char*>(bytes), n);
  if (!l.watching_write) Flush(l);
}

void LoadRun::Flush(Link& l) {
  while (l.out_sent < l.out.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would end the whole tool.
    const ssize_t w =
        send(l.fd, l.out.data() + l.out_sent, l.out.size() - l.out_sent, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Kill(l, std::strerror(errno));
      break;
    }
    l.out_sent += static_cast<std::size_t>(w);
  }
  // The buffer is cleared only when all of it has gone. With 300 bytes queued and 200 accepted,
  // out_sent is 200 and the write event stays on; sending the last 100 resets both.
  if (l.out_sent == l.out.size()) {
    l.out.clear();
    l.out_sent = 0;
  }
  const bool want = !l.out.empty();
  // EPOLLOUT is watched only while bytes are pending: an idle socket is nearly always writable and
  // would make each epoll_wait return at once.
  if (want != l.watching_write) {
    epoll_event ev{};
    ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
    ev.data.u32 = static_cast<std::uint32_t>(l.index);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, l.fd, &ev);
    l.watching_write = want;
  }
}

void LoadRun::ReadFrom(Link& l) {
  std::uint8_t buf[kReadChunk];
  for (;;) {
    // Never reads more than the reader can hold. A full reader still asks for one byte, since a
    // zero-length recv returns 0 and would look like a close by the server.
    const std::size_t room = std::min(sizeof buf, l.reader.free_space());
    const ssize_t n = recv(l.fd, buf, room == 0 ? 1 : room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return Kill(l, n == 0 ? "closed by the server" : std::strerror(errno));
    l.reader.Feed(buf, static_cast<std::size_t>(n));
    for (;;) {
      // The cipher is handed over anew for each packet, so a key set by CONNACK already applies to
      // packets that came in the same recv.
      vc::ReaderResult r = l.reader.Next(l.cipher);
      if (r.reset) return Kill(l, "bad checksum or length from the server");
      if (!r.packet) break;
      vc::DecodeBody(*r.packet, l.cipher);
      OnPacket(l, r.packet->type, r.packet->data(), r.packet->length, r.packet->qos > 0);
      // Answering a packet can kill the link through Queue, after which fd is -1.
      if (l.state == Link::kDead) return;
    }
    if (static_cast<std::size_t>(n) < room) return;  // drained the socket
  }
}

void LoadRun::OnPacket(Link& l, int type, const std::uint8_t* body, std::size_t len, bool qos) {
  switch (type) {
    case vc::kVmtpConnAck: {
      // A CONNACK is accepted only while signing in; a second one ends the session even with
      // status 0.
      vc::ConnAckBody b = vc::DecodeConnAck(body, len);
      if (b.status != 0 || l.state != Link::kSigningIn)
        return Kill(l, ("CONNACK status " + std::to_string(b.status)).c_str());
      // The key must be in place before the link becomes kReady, as SendOne ciphers with it from
      // then on.
      if (b.cipher_flag == 1 && b.cipher_key) l.cipher.Set(1, *b.cipher_key);
      l.state = Link::kReady;
      ++signed_in_;
      break;
    }
    case vc::kVmtpPublish: {
      vc::PublishInBody b = vc::DecodePublishIn(body, len);
      if (qos) {
        vc::CVmtpPublishAck ack(b.message_id, l.cipher);
        Queue(l, ack.data(), ack.size());
      }
      if (b.topic.value_or("") != kPushTopic) break;
      std::unique_ptr<google::protobuf::Message> m;
      if (vc::DecodePayload("DownStreamMessage", b.payload, b.payload_len, &m) !=
          vc::PayloadStatus::kOk)
        break;
      const auto* f = m->GetDescriptor()->FindFieldByName("content");
      OnDelivery(l, m->GetReflection()->GetString(*m, f));
      break;
    }
    case vc::kVmtpPubAck: {
      // Acknowledgements are tallied without being matched to a message; RunStep compares totals
      // only.
      vc::PubAckInBody b = vc::DecodePubAckIn(body, len);
      if (b.status == 0)
        ++step_.acked;
      else
        ++step_.refused;
      break;
    }
    default:
      break;
  }
}

// Finds the marker in the text and reads what follows: "imload 2 17 5000" is step 2, message 17,
// sent at 5000 us. Text that does not parse, another step's number or a sequence number not yet
// sent is ignored, which also keeps the table lookups in range.
void LoadRun::OnDelivery(Link& l, const std::string& content) {
  const std::int64_t now = NowUs();
  const std::size_t at = content.find(kMarker);
  if (at == std::string::npos) return;
  int number = 0;
  unsigned long long seq = 0;
  long long stamp = 0;
  if (std::sscanf(content.c_str() + at + sizeof kMarker - 1, "%d %llu %lld", &number, &seq,
                  &stamp) != 3 ||
      number != step_.number || seq >= step_.arrived.size())
    return;
  if (step_.recipient[seq] != l.index) return;  // misrouted: counts as not delivered
  // Only the first arrival gives a latency sample.
  if (step_.arrived[seq]) {
    ++step_.duplicates;
    return;
  }
  step_.arrived[seq] = 1;
  ++step_.delivered;
  ++step_.received[static_cast<std::size_t>(l.index)];
  step_.latency.Add(now - stamp);
}

// Must be called with seq counting up from 0, since the tables grow by one entry per call. With
// 1000 sessions, message 0 goes from session 0 to 1, message 1000 from 0 to 2, and message 4000
// from 0 to 1 again.
void LoadRun::SendOne(std::uint64_t seq) {
  const int n = options_.sessions;
  // Every session sends in turn, each round to the next peer of its circle.
  const int from = static_cast<int>(seq % static_cast<std::uint64_t>(n));
  // Capped at n - 1 so the shift never wraps round to the sender; two sessions always write to
  // each other.
  const int peers = std::min(kPeers, n - 1);
  const int shift = 1 + static_cast<int>((seq / static_cast<std::uint64_t>(n)) %
                                         static_cast<std::uint64_t>(peers));
  const int to = (from + shift) % n;
  step_.recipient.push_back(to);
  step_.arrived.push_back(0);
  ++step_.expected[static_cast<std::size_t>(to)];
  Link& l = *links_[static_cast<std::size_t>(from)];
  if (l.state != Link::kReady) return;  // never sent: its recipient starves
  auto up = vc::NewPayload("UpStreamMessage");
  vc::SetPayloadField(*up, "sessionId", kStoredCounted);
  vc::SetPayloadField(*up, "classname", std::string("QX:TxtMsg"));
  // The stamp is taken before encoding, so latency includes ciphering and any wait in the link's
  // own buffer.
  const std::string text = std::string(kMarker) + std::to_string(step_.number) + " " +
                           std::to_string(seq) + " " + std::to_string(NowUs());
  vc::SetPayloadField(*up, "content", "{\"content\":\"" + text + "\"}");
  std::string payload;
  vc::EncodePayload(*up, &payload);
  vc::CVmtpPublish p(vc::NextMessageId(l.next_id),
                     reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), kTopic,
                     links_[static_cast<std::size_t>(to)]->user, 1, nullptr, l.cipher);
  ++step_.queued;
  Queue(l, p.data(), p.size());
}

// The step number outlives the reset of step_, so late messages from the step before are
// recognised and dropped.
StepResult LoadRun::RunStep(double rate, double seconds, const std::function<void()>& halfway) {
  const int number = step_.number + 1;
  step_ = Step();
  step_.number = number;
  step_.expected.assign(links_.size(), 0);
  step_.received.assign(links_.size(), 0);
  const auto total = static_cast<std::uint64_t>(rate * seconds);
  step_.recipient.reserve(total);
  step_.arrived.reserve(total);
  const std::int64_t start = NowUs();
  // Due times count from the start, not from the previous send, so a delay is caught up rather
  // than carried on. At 400 msg/s the gap is 2500 us and message 3 is due at 7500 us.
  const double gap_us = 1e6 / rate;
  bool half_done = !halfway;
  std::uint64_t seq = 0;
  while (seq < total) {
    const std::int64_t now = NowUs();
    if (!half_done && seq >= total / 2) {
      halfway();
      half_done = true;
    }
    // Everything due by now goes out; then wait for the next one (at least
    // a millisecond, so a high rate sends in small batches, not in a spin).
    while (seq < total &&
           start + static_cast<std::int64_t>(static_cast<double>(seq) * gap_us) <= now)
      SendOne(seq++);
    // Without this the loop would wait for a message that does not exist and lower the achieved
    // rate.
    if (seq >= total) break;
    const std::int64_t due = start + static_cast<std::int64_t>(static_cast<double>(seq) * gap_us);
    const std::int64_t wait_us = due - NowUs();
    // Rounds up: 2500 us waits 3 ms. When behind schedule the time-out is 0, which still reads
    // what has arrived.
    Turn(wait_us <= 0 ? 0 : static_cast<int>((wait_us + 999) / 1000));
  }
  // One batch can run from below the half to the end, or total can be 0; the callback then runs
  // here.
  if (!half_done) halfway();
  const std::int64_t sent_end = NowUs();
  const std::int64_t drain_deadline = sent_end + std::int64_t{options_.drain_timeout_ms} * 1000;
  // Waits on queued, not total, so messages whose sender was dead do not hold up the drain. A
  // refused message that is never delivered does, until the time-out.
  while ((step_.delivered < step_.queued || step_.acked + step_.refused < step_.queued) &&
         NowUs() < drain_deadline)
    Turn(10);
  const std::int64_t end = NowUs();

  StepResult r;
  r.rate = rate;
  r.seconds = seconds;
  r.sent = total;
  r.sent_per_s = static_cast<double>(total) / (static_cast<double>(sent_end - start) / 1e6);
  r.received_per_s =
      static_cast<double>(step_.delivered) / (static_cast<double>(end - start) / 1e6);
  r.delivered = step_.delivered;
  r.duplicates = step_.duplicates;
  r.acked = step_.acked;
  r.refused = step_.refused;
  // Stricter than the wait above: with 10 planned and one sender dead, the wait ends at 9 of 9,
  // but drained is false.
  r.drained = step_.delivered == total && step_.acked == total;
  for (std::size_t i = 0; i < links_.size(); ++i) {
    if (step_.received[i] < step_.expected[i]) ++r.starved_sessions;
  }
  r.p50_us = step_.latency.Percentile(0.50);
  r.p99_us = step_.latency.Percentile(0.99);
  r.max_us = step_.latency.Max();
  return r;
}

// Can be called again, as dead links are skipped. The disconnect is a single attempt with its
// result ignored, since the socket closes right after; bytes still buffered are dropped.
void LoadRun::CloseAll() {
  for (auto& l : links_) {
    if (l->state == Link::kDead) continue;
    if (l->state == Link::kReady) {
      vc::CVmtpDisconnect d(0, l->cipher);
      send(l->fd, d.data(), d.size(), MSG_NOSIGNAL);
    }
    epoll_ctl(epoll_, EPOLL_CTL_DEL, l->fd, nullptr);
    close(l->fd);
    l->fd = -1;
    l->state = Link::kDead;
  }
  signed_in_ = 0;
}

}  // namespace imload
