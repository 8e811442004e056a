#include "tools/imserver/vmtp_server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

#include "chatcore/platform/os_time.h"
#include "chatcore/protocol/payload_codec.h"
#include "chatcore/protocol/received_packet.h"
#include "chatcore/protocol/vmtp_bodies.h"
#include "chatcore/protocol/vmtp_constants.h"
#include "chatcore/protocol/vmtp_package.h"

namespace imserver {

namespace os = VeskCloud::os;
using google::protobuf::Message;

namespace {

constexpr std::size_t kReadChunk = 20480;
// A big answer leaves in pieces this large, this far apart.
constexpr std::size_t kBigPiece = 4096;
constexpr int kBigGapMs = 2;
constexpr int kTrickleGapMs = 1;
constexpr int kBigMessages = 300;  // 300 messages of 400 content bytes: > 100 KB

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string BufferText(const VeskCloud::PacketBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

void SetField(Message& m, const char* name, const VeskCloud::PayloadValue& v) {
  VeskCloud::SetPayloadField(m, name, v);
}

// Fills a DownStreamMessage.
void FillDownStream(Message& m, const std::string& from, int type, const std::string& group,
                    const std::string& classname, const std::string& content, std::int64_t time_ms,
                    const std::string& uid) {
  SetField(m, "fromUserId", from);
  SetField(m, "type", static_cast<std::int64_t>(type));
  if (!group.empty()) SetField(m, "groupId", group);
  SetField(m, "classname", classname);
  SetField(m, "content", content);
  SetField(m, "dataTime", time_ms);
  SetField(m, "status", static_cast<std::int64_t>(0x01 | 0x10 | 0x20));  // realtime, store, count
  SetField(m, "msgId", uid);
}

// HistoryMessagesO: empty, or `count` messages to `user` for a big answer.
std::string HistoryAnswer(int count, const std::string& user) {
  auto msg = VeskCloud::NewPayload("HistoryMessagesO");
  if (!msg) return {};
  std::int64_t now = os::WallMs();
  SetField(*msg, "syncTime", now);
  SetField(*msg, "hasMsg", static_cast<std::int64_t>(0));
  const auto* list = msg->GetDescriptor()->FindFieldByName("list");
  for (int i = 0; i < count; ++i) {
    Message* m = msg->GetReflection()->AddMessage(msg.get(), list);
    std::string text =
        "{\"content\":\"bulk " + std::to_string(i) + " " + std::string(380, 'x') + "\"}";
    FillDownStream(*m, "imserver", 1, "", "QX:TxtMsg", text, now - (count - i),
                   "bulk-" + user + "-" + std::to_string(i));
  }
  std::string out;
  VeskCloud::EncodePayload(*msg, &out);
  return out;
}

std::string PullMpAnswer() {
  auto msg = VeskCloud::NewPayload("PullMpO");
  if (!msg) return {};
  SetField(*msg, "status", static_cast<std::int64_t>(0));
  std::string out;
  VeskCloud::EncodePayload(*msg, &out);
  return out;
}

bool IsHistoryTopic(const std::string& t) {
  return t == "pullMsg" || t == "pullUS" || t == "chrmPull" || t == "qryCHMsg" ||
         (t.rfind("qry", 0) == 0 && t.size() > 4 && t.compare(t.size() - 3, 3, "Msg") == 0);
}

// Conversation type of a message topic by its base; 0 when it is none.
int MessageTopicType(const std::string& t) {
  static const std::pair<const char*, int> kBases[] = {{"pmcMsg", 7}, {"pmpMsg", 8}, {"ppMsg", 1},
                                                       {"pdMsg", 2},  {"pgMsg", 3},  {"chatMsg", 4},
                                                       {"pcMsg", 5}};
  for (const auto& [base, type] : kBases)
    if (t.rfind(base, 0) == 0) return type;
  return 0;
}

}  // namespace

VmtpServer::VmtpServer(const UserTable& users, FaultSwitches& faults)
    : users_(users), faults_(faults) {
  VeskCloud::LoadPayloadSchema();
}

VmtpServer::~VmtpServer() {
  Stop();
  for (auto& [id, c] : conns_) os::CloseSocket(c->socket);
  os::CloseSocket(listener_);
}

int VmtpServer::Listen(const std::string& ip, std::uint16_t port) {
  return os::Listen(ip, port, 64, &listener_, &port_);
}

void VmtpServer::Start() {
  thread_.Start("imserver-vmtp", [this] { Run(); });
}

void VmtpServer::Stop() {
  Post([this] { stop_ = true; });
  thread_.Join();
}

void VmtpServer::Post(std::function<void()> action) {
  {
    std::lock_guard<std::mutex> l(post_mu_);
    posted_.push_back(std::move(action));
  }
  waker_.Signal();
}

void VmtpServer::Run() {
  while (!stop_) {
    std::uint64_t now = os::MonotonicMs();
    // Wait until the earliest paced write or delayed CONNACK.
    int timeout = 1000;
    for (auto& [id, c] : conns_) {
      if (!c->out.empty() && c->next_write_ms > now)
        timeout = std::min<int>(timeout, static_cast<int>(c->next_write_ms - now));
      if (!c->out.empty() && c->next_write_ms <= now) timeout = 0;
      if (c->connack_due_ms)
        timeout = std::min<int>(
            timeout, c->connack_due_ms > now ? static_cast<int>(c->connack_due_ms - now) : 0);
    }
    std::vector<os::PollEntry> e;
    e.push_back({listener_, true});
    e.push_back({waker_.read_handle(), true});
    std::vector<Conn*> order;
    for (auto& [id, c] : conns_) {
      os::PollEntry p;
      p.socket = c->socket;
      p.want_read = true;
      p.want_write = !c->out.empty() && c->next_write_ms <= now;
      e.push_back(p);
      order.push_back(c.get());
    }
    int err = 0;
    os::WaitReady(e, timeout, &err);
    if (e[1].readable) waker_.Drain();
    std::vector<std::function<void()>> actions;
    {
      std::lock_guard<std::mutex> l(post_mu_);
      actions.swap(posted_);
    }
    for (auto& a : actions) a();
    if (stop_) break;
    if (e[0].readable) Accept();
    now = os::MonotonicMs();
    for (std::size_t i = 0; i < order.size(); ++i) {
      Conn& c = *order[i];
      if (c.dead) continue;
      if (e[i + 2].readable) ReadFrom(c);
      if (!c.dead && c.connack_due_ms && c.connack_due_ms <= now) SendConnAck(c);
      if (!c.dead && !c.out.empty() && c.next_write_ms <= now) WriteTo(c, now);
    }
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->second->dead) {
        os::CloseSocket(it->second->socket);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void VmtpServer::Accept() {
  os::SocketHandle s;
  if (os::Accept(listener_, &s) != 0) return;
  os::SetNonBlocking(s, true);
  os::SetNoDelay(s, true);
  auto c = std::make_unique<Conn>();
  c->id = next_id_++;
  c->socket = s;
  c->cipher = VeskCloud::SessionCipher(faults_.Get().alt_scramble);
  conns_[c->id] = std::move(c);
}

void VmtpServer::ReadFrom(Conn& c) {
  std::uint8_t buf[kReadChunk];
  std::size_t room = std::min(sizeof(buf), c.reader.free_space());
  int err = 0;
  long n = os::Recv(c.socket, buf, room == 0 ? 1 : room, &err);
  if (n == 0 || (n < 0 && !os::IsWouldBlock(err))) {
    c.dead = true;
    return;
  }
  if (n < 0) return;
  c.reader.Feed(buf, static_cast<std::size_t>(n));
  for (;;) {
    VeskCloud::ReaderResult r = c.reader.Next(c.cipher);
    if (r.reset) c.reader.Clear();
    if (!r.packet) break;
    VeskCloud::DecodeBody(*r.packet, c.cipher);
    Dispatch(c, *r.packet);
    if (c.dead) return;
  }
}

void VmtpServer::WriteTo(Conn& c, std::uint64_t now) {
  while (!c.out.empty()) {
    Segment& s = c.out.front();
    std::size_t left = s.bytes.size() - s.sent;
    std::size_t n = s.chunk ? std::min(s.chunk, left) : left;
    int err = 0;
    long w = os::Send(c.socket, s.bytes.data() + s.sent, n, &err);
    if (w < 0) {
      if (!os::IsWouldBlock(err)) c.dead = true;
      return;
    }
    s.sent += static_cast<std::size_t>(w);
    if (s.sent == s.bytes.size()) c.out.pop_front();
    if (s.gap_ms > 0) {
      c.next_write_ms = now + static_cast<std::uint64_t>(s.gap_ms);
      return;
    }
    if (static_cast<std::size_t>(w) < n) return;  // socket full
  }
  if (c.close_after_flush) c.dead = true;
}

void VmtpServer::Dispatch(Conn& c, VeskCloud::ReceivedPacket& p) {
  switch (p.type) {
    case VeskCloud::kVmtpConnect:
      OnConnect(c, p.data(), p.length);
      break;
    case VeskCloud::kVmtpPingReq:
      QueueBytes(c, std::string(reinterpret_cast<const char*>(VeskCloud::kPingRespPacket), 3),
                 false);
      break;
    case VeskCloud::kVmtpPublish:
      OnPublish(c, p);
      break;
    case VeskCloud::kVmtpQuery:
      OnQuery(c, p);
      break;
    case VeskCloud::kVmtpDisconnect:
      // The client waits for the server to end the link.
      c.close_after_flush = true;
      if (c.out.empty()) c.dead = true;
      break;
    default:  // PUBACK and QUERYCON of the client need no answer
      break;
  }
}

void VmtpServer::OnConnect(Conn& c, const std::uint8_t* body, std::size_t len) {
  VeskCloud::ConnectBody b = VeskCloud::DecodeConnect(body, len);
  Faults f = faults_.Get();
  VeskCloud::ConnAckFields ack;
  std::string user;
  if (b.protocol_name.value_or("") != VeskCloud::kProtocolName ||
      b.level != VeskCloud::kProtocolLevel) {
    ack.status = 1;
  } else if (f.refuse_status != 0) {
    ack.status = static_cast<std::uint16_t>(f.refuse_status);
    ack.other_device = "imserver";
  } else {
    auto it = users_.user_by_token.find(b.password.value_or(""));
    if (b.user_name.value_or("") != users_.app_key || it == users_.user_by_token.end()) {
      ack.status = 4;
    } else {
      user = it->second;
    }
  }
  if (ack.status == 0) {
    ack.user_id = user;
    ack.session_tag = RandomHex(8);
    ack.connect_time = static_cast<std::uint64_t>(os::WallMs());
    if (f.cipher) {
      ack.cipher = true;
      ack.cipher_key = RandomHex(8);  // 16 characters: the AES key
    }
  }
  if (f.drop_connack) return;
  VeskCloud::PacketBuffer body_buf(VeskCloud::kPackageInitialCapacity);
  VeskCloud::EncodeConnAck(ack, body_buf);
  auto pkg = VeskCloud::CVmtpPackage::Raw(VeskCloud::kVmtpConnAck << 4, body_buf.data(),
                                          body_buf.size(), c.cipher);
  c.connack_packet.assign(reinterpret_cast<const char*>(pkg.data()), pkg.size());
  c.connack_key = ack.cipher ? ack.cipher_key : "";
  c.connack_user = user;
  c.connack_due_ms = os::MonotonicMs() + static_cast<std::uint64_t>(f.connack_delay_ms);
  if (f.connack_delay_ms == 0) SendConnAck(c);
}

void VmtpServer::SendConnAck(Conn& c) {
  c.connack_due_ms = 0;
  QueueBytes(c, std::move(c.connack_packet), false);
  c.connack_packet.clear();
  if (!c.connack_key.empty()) c.cipher.Set(1, c.connack_key);
  c.user_id = c.connack_user;
}

void VmtpServer::OnPublish(Conn& c, const VeskCloud::ReceivedPacket& p) {
  VeskCloud::RequestBody b = VeskCloud::DecodeRequest(p.data(), p.length);
  if (c.user_id.empty()) return;  // not authenticated
  std::string topic = b.topic.value_or("");
  std::string target = b.target.value_or("");
  std::int64_t now = os::WallMs();
  std::string uid = RandomHex(10);
  if (p.qos > 0 && !faults_.Get().drop_acks) {
    VeskCloud::PacketBuffer body(64);
    VeskCloud::EncodePubAckIn(b.message_id, static_cast<std::uint32_t>(now / 1000), 0,
                              static_cast<std::uint16_t>(now % 1000), uid, body);
    Queue(c, VeskCloud::kVmtpPubAck << 4, BufferText(body));
  }
  if (b.payload && MessageTopicType(topic) != 0 && !target.empty()) {
    Relay(c, topic, target, p, static_cast<std::size_t>(b.payload - p.data()), b.payload_len);
  }
}

void VmtpServer::Relay(Conn& from, const std::string& topic, const std::string& target,
                       const VeskCloud::ReceivedPacket& p, std::size_t off, std::size_t len) {
  std::unique_ptr<Message> up;
  if (VeskCloud::DecodePayload("UpStreamMessage", p.data() + off, len, &up) !=
      VeskCloud::PayloadStatus::kOk)
    return;
  const auto* d = up->GetDescriptor();
  const auto* r = up->GetReflection();
  std::string classname = r->GetString(*up, d->FindFieldByName("classname"));
  std::string content = r->GetString(*up, d->FindFieldByName("content"));
  int type = MessageTopicType(topic);
  bool group = type == 2 || type == 3 || type == 4;
  auto msg = VeskCloud::NewPayload("DownStreamMessage");
  if (!msg) return;
  FillDownStream(*msg, from.user_id, type, group ? target : "", classname, content, os::WallMs(),
                 RandomHex(10));
  std::string payload;
  if (VeskCloud::EncodePayload(*msg, &payload) != VeskCloud::PayloadStatus::kOk) return;
  for (auto& [id, c] : conns_) {
    if (c.get() == &from || c->dead || c->user_id.empty()) continue;
    if (!group && c->user_id != target) continue;
    VeskCloud::PacketBuffer body(payload.size() + 64);
    VeskCloud::EncodePublishIn(
        static_cast<std::uint32_t>(os::WallSeconds()), "s_msg", group ? target : from.user_id,
        VeskCloud::NextMessageId(next_message_id_),
        reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), body);
    Queue(*c, (VeskCloud::kVmtpPublish << 4) | (1 << 1), BufferText(body));
  }
}

void VmtpServer::OnQuery(Conn& c, const VeskCloud::ReceivedPacket& p) {
  VeskCloud::RequestBody b = VeskCloud::DecodeRequest(p.data(), p.length);
  if (c.user_id.empty()) return;
  if (faults_.Get().drop_acks) return;
  std::string topic = b.topic.value_or("");
  bool big = faults_.Take(&Faults::big_queryack);
  std::string payload;
  if (big)
    payload = HistoryAnswer(kBigMessages, c.user_id);
  else if (IsHistoryTopic(topic))
    payload = HistoryAnswer(0, c.user_id);
  else if (topic == "pullMp")
    payload = PullMpAnswer();
  VeskCloud::PacketBuffer body(payload.size() + 64);
  VeskCloud::EncodeQueryAck(b.message_id, static_cast<std::uint32_t>(os::WallSeconds()), 0,
                            reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(),
                            body);
  Queue(c, VeskCloud::kVmtpQueryAck << 4, BufferText(body), big);
}

void VmtpServer::Queue(Conn& c, std::uint8_t header, const std::string& body, bool big) {
  auto pkg = VeskCloud::CVmtpPackage::Raw(
      header, reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), c.cipher);
  QueueBytes(c, std::string(reinterpret_cast<const char*>(pkg.data()), pkg.size()), big);
}

void VmtpServer::QueueBytes(Conn& c, std::string bytes, bool big) {
  if (bytes.size() >= 2 && faults_.Take(&Faults::corrupt_next))
    bytes[1] = static_cast<char>(bytes[1] ^ 0x5A);
  Segment s;
  s.bytes = std::move(bytes);
  if (faults_.Get().trickle) {
    s.chunk = 1;
    s.gap_ms = kTrickleGapMs;
  } else if (big) {
    s.chunk = kBigPiece;
    s.gap_ms = kBigGapMs;
  }
  c.out.push_back(std::move(s));
}

void VmtpServer::CloseAll() {
  for (auto& [id, c] : conns_) c->dead = true;
}

void VmtpServer::DisconnectAll(std::uint16_t reason, const std::string& details) {
  for (auto& [id, c] : conns_) {
    if (c->dead) continue;
    VeskCloud::PacketBuffer body(64);
    VeskCloud::EncodeDisconnectIn(reason, details, body);
    Queue(*c, VeskCloud::kVmtpDisconnect << 4, BufferText(body));
    c->close_after_flush = true;
  }
}

}  // namespace imserver
