#include "chatcore/protocol/testing/fake_vmtp_server.h"

#include <chrono>
#include <memory>

#include "chatcore/platform/os_time.h"
#include "chatcore/protocol/packet_reader.h"
#include "chatcore/protocol/vmtp_package.h"

namespace VeskCloud::testing {

struct FakeVmtpServer::Conn {
  os::SocketHandle fd = os::kInvalidSocket;
  PacketReader reader;
  SessionCipher cipher;
  uint64_t connack_due = 0;  // monotonic ms, 0 when none is scheduled
  // A large answer being written in pieces.
  std::vector<uint8_t> large;
  size_t large_sent = 0;
  uint64_t next_piece = 0;
};

FakeVmtpServer::FakeVmtpServer(FakeServerOptions options) : options_(std::move(options)) {
  os::Listen("127.0.0.1", 0, 16, &listener_, &port_);
  thread_ = std::thread([this] { Loop(); });
}

FakeVmtpServer::~FakeVmtpServer() { Stop(); }

void FakeVmtpServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    stop_ = true;
  }
  waker_.Signal();
  if (thread_.joinable()) thread_.join();
  os::CloseSocket(listener_);
}

std::vector<ServerEvent> FakeVmtpServer::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

int FakeVmtpServer::CountType(int type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& e : events_) n += e.type == type;
  return n;
}

bool FakeVmtpServer::WaitForType(int type, int count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    int n = 0;
    for (const auto& e : events_) n += e.type == type;
    return n >= count;
  });
}

void FakeVmtpServer::Record(ServerEvent e) {
  e.at_ms = os::MonotonicMs();
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(e));
  changed_.notify_all();
}

void FakeVmtpServer::PushDisconnect(uint16_t reason, const std::string& details) {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.push_back([this, reason, details] { pending_disconnect_ = {reason, details}; });
  waker_.Signal();
}

void FakeVmtpServer::CloseLinks() {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.push_back([this] { close_links_ = true; });
  waker_.Signal();
}

void FakeVmtpServer::PushPublish(int qos, bool dup, uint16_t id, const std::string& topic,
                                 const std::vector<uint8_t>& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.push_back([this, qos, dup, id, topic, payload] {
    PacketBuffer body(128);
    EncodePublishIn(1700000002, topic, "target-1", id, payload.data(), payload.size(), body);
    const uint8_t header = static_cast<uint8_t>(VmtpHeaderByte(kVmtpPublish, qos) | (dup ? 8 : 0));
    for (Conn* c : live_) Write(*c, header, body);
  });
  waker_.Signal();
}

void FakeVmtpServer::PushRaw(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.push_back([this, bytes] {
    for (Conn* c : live_) os::SendAll(c->fd, bytes.data(), bytes.size());
  });
  waker_.Signal();
}

void FakeVmtpServer::Write(Conn& c, uint8_t header, const PacketBuffer& body) {
  CVmtpPackage p = CVmtpPackage::Raw(header, body.data(), body.size(), c.cipher);
  os::SendAll(c.fd, p.data(), p.size());
}

void FakeVmtpServer::HandlePacket(Conn& c, ReceivedPacket& p) {
  DecodeBody(p, c.cipher);
  ServerEvent e;
  e.type = p.type;
  PacketBuffer out(256);
  switch (p.type) {
    case kVmtpConnect: {
      ConnectBody b = DecodeConnect(p.data(), p.length);
      e.detail = b.client_id.value_or("") + "|" + b.user_name.value_or("") + "|" +
                 b.password.value_or("") + "|" + b.will_message.value_or("");
      if (options_.send_connack) c.connack_due = os::MonotonicMs() + options_.connack_delay_ms;
      break;
    }
    case kVmtpPingReq:
      if (options_.answer_pings) os::SendAll(c.fd, kPingRespPacket, sizeof kPingRespPacket);
      break;
    case kVmtpPublish:
    case kVmtpQuery: {
      RequestBody b = DecodeRequest(p.data(), p.length);
      e.id = b.message_id;
      e.topic = b.topic.value_or("");
      e.signature_ok = b.signature_ok;
      e.payload.assign(b.payload, b.payload + b.payload_len);
      if (p.type == kVmtpPublish && p.qos > 0 && options_.ack_publishes) {
        EncodePubAckIn(b.message_id, 1700000000, options_.ack_status, 7, options_.ack_uid, out);
        Write(c, VmtpHeaderByte(kVmtpPubAck, 0), out);
      }
      if (p.type == kVmtpQuery && e.topic == options_.large_topic) {
        std::vector<uint8_t> payload(options_.large_bytes, 0x42);
        EncodeQueryAck(b.message_id, 1700000001, 0, payload.data(), payload.size(), out);
        CVmtpPackage packet =
            CVmtpPackage::Raw(VmtpHeaderByte(kVmtpQueryAck, 0), out.data(), out.size(), c.cipher);
        c.large.assign(packet.data(), packet.data() + packet.size());
        c.large_sent = 0;
        c.next_piece = os::MonotonicMs();
      } else if (p.type == kVmtpQuery && options_.answer_queries) {
        EncodeQueryAck(b.message_id, 1700000001, 0, options_.query_answer.data(),
                       options_.query_answer.size(), out);
        Write(c, VmtpHeaderByte(kVmtpQueryAck, 1), out);
      }
      break;
    }
    case kVmtpPubAck:
    case kVmtpQueryCon:
    case kVmtpDisconnect:
      e.id = DecodeU16Body(p.data(), p.length);
      break;
    default:
      break;
  }
  Record(std::move(e));
}

void FakeVmtpServer::Loop() {
  std::vector<std::unique_ptr<Conn>> conns;
  auto close_conn = [](Conn& c) {
    if (c.fd != os::kInvalidSocket) os::CloseSocket(c.fd);
    c.fd = os::kInvalidSocket;
  };
  for (;;) {
    std::vector<std::function<void()>> commands;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
      commands.swap(commands_);
    }
    live_.clear();
    for (auto& c : conns) {
      if (c->fd != os::kInvalidSocket) live_.push_back(c.get());
    }
    for (auto& cmd : commands) cmd();
    if (pending_disconnect_) {
      for (auto& c : conns) {
        PacketBuffer body(64);
        EncodeDisconnectIn(pending_disconnect_->first, pending_disconnect_->second, body);
        Write(*c, VmtpHeaderByte(kVmtpDisconnect, 0), body);
      }
      pending_disconnect_.reset();
    }
    if (close_links_) {
      for (auto& c : conns) close_conn(*c);
      close_links_ = false;
    }
    const uint64_t now = os::MonotonicMs();
    int wait = 50;
    for (auto& c : conns) {
      if (c->fd == os::kInvalidSocket) continue;
      if (c->connack_due != 0 && now >= c->connack_due) {
        c->connack_due = 0;
        ConnAckFields f;
        f.status = options_.connack_status;
        f.user_id = options_.user_id;
        f.session_tag = options_.session_tag;
        f.other_device = options_.other_device;
        f.connect_time = 1700000000000ull;
        f.cipher = options_.cipher;
        f.cipher_key = options_.cipher_key;
        PacketBuffer body(128);
        EncodeConnAck(f, body);
        Write(*c, VmtpHeaderByte(kVmtpConnAck, 0), body);
        if (options_.cipher && f.status == 0) c->cipher.Set(1, options_.cipher_key);
      }
      if (!c->large.empty() && now >= c->next_piece) {
        const size_t n = std::min(options_.piece_bytes, c->large.size() - c->large_sent);
        os::SendAll(c->fd, c->large.data() + c->large_sent, n);
        c->large_sent += n;
        c->next_piece = now + options_.piece_delay_ms;
        if (c->large_sent == c->large.size()) c->large.clear();
      }
    }
    std::vector<os::PollEntry> entries(2);
    entries[0].socket = waker_.read_handle();
    entries[0].want_read = true;
    entries[1].socket = listener_;
    entries[1].want_read = true;
    for (auto& c : conns) {
      os::PollEntry e;
      e.socket = c->fd;
      e.want_read = c->fd != os::kInvalidSocket;
      entries.push_back(e);
    }
    int error = 0;
    if (os::WaitReady(entries, wait, &error) <= 0) continue;
    if (entries[0].readable) waker_.Drain();
    if (entries[1].readable) {
      auto c = std::make_unique<Conn>();
      if (os::Accept(listener_, &c->fd) == 0) {
        c->cipher.SetAltScramble(options_.alt_scramble);
        Record(ServerEvent{});
        conns.push_back(std::move(c));
      }
    }
    for (size_t i = 2; i < entries.size(); ++i) {
      Conn& c = *conns[i - 2];
      if (c.fd == os::kInvalidSocket || !(entries[i].readable || entries[i].hangup)) continue;
      uint8_t buf[8192];
      const size_t room = std::min(sizeof buf, c.reader.free_space());
      int err = 0;
      const long n = os::Recv(c.fd, buf, room, &err);
      if (n <= 0) {
        if (n < 0 && os::IsWouldBlock(err)) continue;
        close_conn(c);
        continue;
      }
      c.reader.Feed(buf, static_cast<size_t>(n));
      for (;;) {
        ReaderResult r = c.reader.Next(c.cipher);
        if (!r.packet) break;
        const bool disconnect = r.packet->type == kVmtpDisconnect;
        HandlePacket(c, *r.packet);
        if (disconnect) {
          close_conn(c);
          break;
        }
      }
    }
  }
  for (auto& c : conns) close_conn(*c);
}

uint16_t RefusingPort() {
  os::SocketHandle s = os::kInvalidSocket;
  uint16_t port = 0;
  os::Listen("127.0.0.1", 0, 1, &s, &port);
  os::CloseSocket(s);
  return port;
}

}  // namespace VeskCloud::testing
