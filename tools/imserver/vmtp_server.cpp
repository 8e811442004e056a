/*
 * Plays the server side of VMTP for the local IM service and can be told to misbehave. The loop
 * reports links and packets to the On... methods; OnPacket answers pings itself, hands CONNECT to
 * OnConnect and passes publishes and queries through OnRequest to service_. The service replies
 * through Publish, PubAck and QueryAck, which name a link by its id because it may be gone by
 * then. State per link sits in a Conn from OnOpen to OnClose. Output goes through QueueBytes,
 * where corruption and slow sending are applied.
 */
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

// A thousand clients signing in at once must not overflow the accept queue:
// a dropped SYN is only sent again a second later. (The system caps it at
// net.core.somaxconn.)
constexpr int kBacklog = 4096;
// A big answer leaves in pieces this large, this far apart.
constexpr std::size_t kBigPiece = 4096;
constexpr int kBigGapMs = 2;
constexpr int kTrickleGapMs = 1;
// A trickled packet leaves in at most this many pieces (one byte each for a
// short one): its reader still meets every kind of partial packet, and a
// long answer no longer takes a millisecond a byte, which a loaded machine
// stretches into tens of seconds behind which every later packet waits.
constexpr std::size_t kTricklePieces = 16;
// At 4096 bytes a piece, 120,000 content bytes leave in at least 30 pieces, so the answer takes 58
// ms or more.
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
    // Times rise by 1 ms and stay before syncTime: with 300 messages the first is 300 ms old and
    // the last 1 ms.
    FillDownStream(*m, "imserver", 1, "", "QX:TxtMsg", text, now - (count - i),
                   "bulk-" + user + "-" + std::to_string(i));
  }
  std::string out;
  VeskCloud::EncodePayload(*msg, &out);
  return out;
}

// Signature, two length-prefixed strings (topic, target) and the message id
// must all lie inside the body before any of it is trusted.
constexpr std::size_t kSignatureBytes = 8;
constexpr std::size_t kLengthBytes = 2;
constexpr std::size_t kMessageIdBytes = 2;

// Both lengths are 16-bit, high byte first. Topic "pullMsg" and target "bob" need 8 + 2 + 7 + 2 +
// 3 + 2 = 24 bytes; with both empty 14 are enough. The payload after the message id may be empty.
bool RequestFits(const std::uint8_t* body, std::size_t len) {
  std::size_t pos = kSignatureBytes;
  for (int field = 0; field < 2; ++field) {
    if (len < pos + kLengthBytes) return false;
    const std::size_t n = (static_cast<std::size_t>(body[pos]) << 8) | body[pos + 1];
    pos += kLengthBytes + n;
    if (pos > len) return false;
  }
  return len >= pos + kMessageIdBytes;
}

}  // namespace

VmtpServer::VmtpServer(const UserTable& users, FaultSwitches& faults)
    : users_(users), faults_(faults), service_(users, faults, *this) {
  VeskCloud::LoadPayloadSchema();
}

VmtpServer::~VmtpServer() { Stop(); }

int VmtpServer::Listen(const std::string& ip, std::uint16_t port) {
  return loop_.Listen(ip, port, kBacklog);
}

void VmtpServer::Start() { loop_.Start("imserver-vmtp"); }

void VmtpServer::Stop() { loop_.Stop(); }

void VmtpServer::OnOpen(vmtploop::Session& s) {
  faults_.Update([](Faults& counts) { ++counts.vmtp_accepts; });
  s.cipher().SetAltScramble(faults_.Get().alt_scramble);
  s.context = new Conn();
}

bool VmtpServer::OnStreamReset(vmtploop::Session& s) {
  Malformed(s, "bad checksum or length");
  return true;
}

void VmtpServer::OnAcceptPaused(int error, int pause_ms) {
  std::fprintf(stderr,
               "imserver: cannot take a new link (error %d: out of descriptors or memory); "
               "new links wait %d ms\n",
               error, pause_ms);
}

void VmtpServer::OnOutputOverflow(vmtploop::Session& s, std::size_t queued_bytes) {
  std::fprintf(stderr, "imserver: link %llu: peer stopped reading (%zu bytes waiting), closed\n",
               static_cast<unsigned long long>(s.id()), queued_bytes);
}

void VmtpServer::Malformed(vmtploop::Session& s, const char* what) {
  std::fprintf(stderr, "imserver: link %llu: malformed packet (%s), closed\n",
               static_cast<unsigned long long>(s.id()), what);
  loop_.Close(s);
}

void VmtpServer::OnClose(vmtploop::Session& s) {
  Conn& c = ConnOf(s);
  // user_id is set only by SendConnAck, so OnLogout hears just of links that were reported to
  // OnLogin. It has to run before the Conn that holds the id is deleted.
  if (!c.user_id.empty()) service_.OnLogout(s.id(), c.user_id);
  delete static_cast<Conn*>(s.context);
  s.context = nullptr;
}

void VmtpServer::OnPacket(vmtploop::Session& s, VeskCloud::ReceivedPacket& p) {
  switch (p.type) {
    case VeskCloud::kVmtpConnect:
      // One sign-in per link: a second would file the session twice.
      if (!ConnOf(s).user_id.empty() || !ConnOf(s).connack_packet.empty())
        return Malformed(s, "second CONNECT");
      OnConnect(s, p.data(), p.length);
      break;
    case VeskCloud::kVmtpPingReq:
      // Ready-made bytes skip Queue but still pass QueueBytes, so corruption and trickling reach
      // them too. A ping is answered before sign-in as well.
      QueueBytes(s,
                 std::string(reinterpret_cast<const char*>(VeskCloud::kPingRespPacket),
                             sizeof VeskCloud::kPingRespPacket),
                 false);
      break;
    case VeskCloud::kVmtpPublish:
    case VeskCloud::kVmtpQuery:
      OnRequest(s, p);
      break;
    case VeskCloud::kVmtpDisconnect:
      // The client waits for the server to end the link.
      loop_.CloseAfterFlush(s);
      break;
    default:  // PUBACK and QUERYCON of the client need no answer
      break;
  }
}

// Picks the CONNACK status: 1 for a wrong protocol name or level, then the forced refuse_status,
// then 4 for a wrong app key or unknown token. Only status 0 fills in the user, tag, time and key.
// The packet is built at once, but the sign-in takes effect in SendConnAck, now or after the
// delay.
void VmtpServer::OnConnect(vmtploop::Session& s, const std::uint8_t* body, std::size_t len) {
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
    // On the messages' clock: everything sent before this link reads as offline.
    ack.connect_time = static_cast<std::uint64_t>(service_.Now());
    if (f.cipher) {
      ack.cipher = true;
      ack.cipher_key = RandomHex(8);  // 16 characters: the AES key
    }
  }
  // Nothing is stored in the Conn yet, so the link stays signed out and a further CONNECT on it is
  // not refused as a second one.
  if (f.drop_connack) return;
  VeskCloud::PacketBuffer body_buf(VeskCloud::kPackageInitialCapacity);
  VeskCloud::EncodeConnAck(ack, body_buf);
  auto pkg = VeskCloud::CVmtpPackage::Raw(VeskCloud::VmtpHeaderByte(VeskCloud::kVmtpConnAck, 0),
                                          body_buf.data(), body_buf.size(), s.cipher());
  Conn& c = ConnOf(s);
  c.connack_packet.assign(reinterpret_cast<const char*>(pkg.data()), pkg.size());
  c.connack_key = ack.cipher ? ack.cipher_key : "";
  c.connack_user = user;
  if (f.connack_delay_ms == 0) {
    SendConnAck(s);
    return;
  }
  const std::uint64_t id = s.id();
  // The link can close during the delay, so the timer keeps the id and looks the session up
  // instead of holding a reference.
  loop_.At(os::MonotonicMs() + static_cast<std::uint64_t>(f.connack_delay_ms), id, [this, id] {
    if (vmtploop::Session* live = loop_.Find(id)) SendConnAck(*live);
  });
}

// The order matters: the CONNACK was built without the new key and carries it to the client, so
// the key is set only after the packet is queued. OnLogin comes last, so whatever the service
// sends from it follows the CONNACK and uses the key.
void VmtpServer::SendConnAck(vmtploop::Session& s) {
  Conn& c = ConnOf(s);
  QueueBytes(s, std::move(c.connack_packet), false);
  // A moved-from string may hold anything, and OnPacket tests this one for being empty.
  c.connack_packet.clear();
  if (!c.connack_key.empty()) s.cipher().Set(1, c.connack_key);
  // After a refused sign-in this stays empty: no login is reported, and the client may send
  // CONNECT again on the same link.
  c.user_id = c.connack_user;
  if (!c.user_id.empty()) service_.OnLogin(s.id(), c.user_id);
}

// Turns a packet into a Request with its own copies and passes it to service_. A truncated packet
// closes the link, while a complete one before sign-in is ignored.
void VmtpServer::OnRequest(vmtploop::Session& s, const VeskCloud::ReceivedPacket& p) {
  if (!RequestFits(p.data(), p.length)) return Malformed(s, "truncated request");
  VeskCloud::RequestBody b = VeskCloud::DecodeRequest(p.data(), p.length);
  const Conn& c = ConnOf(s);
  if (c.user_id.empty()) return;  // not signed in: nothing is answered
  Request r;
  r.session = s.id();
  r.user = c.user_id;
  r.message_id = b.message_id;
  r.qos = p.qos;
  r.topic = b.topic.value_or("");
  r.target = b.target.value_or("");
  if (b.payload) r.payload.assign(reinterpret_cast<const char*>(b.payload), b.payload_len);
  // The pull's answer dies with its link.
  if (p.type != VeskCloud::kVmtpPublish && r.topic == "pullMsg" &&
      faults_.Take(&Faults::lose_next_pull)) {
    // Take is asked last in the condition, so only a pullMsg query reaches the switch.
    loop_.Close(s);
    return;
  }
  if (p.type == VeskCloud::kVmtpPublish)
    service_.OnPublish(r);
  else
    service_.OnQuery(r);
}

// For a link that is gone, 1 is only a filler: Publish then finds no session and sends nothing.
std::uint16_t VmtpServer::NextMessageId(std::uint64_t session) {
  vmtploop::Session* s = loop_.Find(session);
  return s ? VeskCloud::NextMessageId(ConnOf(*s).next_message_id) : 1;
}

void VmtpServer::Publish(std::uint64_t session, bool dup, std::uint16_t message_id,
                         const std::string& topic, const std::string& target,
                         const std::string& payload) {
  vmtploop::Session* s = loop_.Find(session);
  if (!s) return;
  VeskCloud::PacketBuffer body(payload.size() + 64);
  VeskCloud::EncodePublishIn(static_cast<std::uint32_t>(os::WallSeconds()), topic, target,
                             message_id, reinterpret_cast<const std::uint8_t*>(payload.data()),
                             payload.size(), body);
  const std::uint8_t header = static_cast<std::uint8_t>(
      VeskCloud::VmtpHeaderByte(VeskCloud::kVmtpPublish, 1) | (dup ? vmtploop::kVmtpDupFlag : 0));
  Queue(*s, header, BufferText(body));
}

// drop_acks silences repeats as well, while drop_next_puback is not asked about when dup is set,
// so a repeat passes it. A time_ms of 1700000000123 leaves as 1700000000 seconds and 123 ms.
void VmtpServer::PubAck(std::uint64_t session, bool dup, std::uint16_t message_id,
                        std::uint16_t status, std::int64_t time_ms, const std::string& uid) {
  vmtploop::Session* s = loop_.Find(session);
  if (!s || faults_.Get().drop_acks) return;
  if (!dup && faults_.Take(&Faults::drop_next_puback)) return;
  VeskCloud::PacketBuffer body(64);
  // Seconds (ten digits) and the milliseconds apart, as a real service sends.
  VeskCloud::EncodePubAckIn(message_id, static_cast<std::uint32_t>(time_ms / 1000), status,
                            static_cast<std::uint16_t>(time_ms % 1000), uid, body);
  const std::uint8_t header = static_cast<std::uint8_t>(
      VeskCloud::VmtpHeaderByte(VeskCloud::kVmtpPubAck, 0) | (dup ? vmtploop::kVmtpDupFlag : 0));
  Queue(*s, header, BufferText(body));
}

void VmtpServer::QueryAck(std::uint64_t session, std::uint16_t message_id, std::uint16_t status,
                          const std::string& payload) {
  vmtploop::Session* s = loop_.Find(session);
  if (!s || faults_.Get().drop_acks) return;
  if (faults_.Take(&Faults::drop_next_queryack)) return;
  const bool big = faults_.Take(&Faults::big_queryack);
  // HistoryAnswer returns a new string, which makes the whole choice a temporary; binding it to
  // the reference keeps it alive to the end of the method. The big answer replaces the payload but
  // keeps the status and message id.
  const std::string& sent = big ? HistoryAnswer(kBigMessages, ConnOf(*s).user_id) : payload;
  VeskCloud::PacketBuffer body(sent.size() + 64);
  VeskCloud::EncodeQueryAck(message_id, static_cast<std::uint32_t>(os::WallSeconds()), status,
                            reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size(), body);
  Queue(*s, VeskCloud::VmtpHeaderByte(VeskCloud::kVmtpQueryAck, 0), BufferText(body), big);
}

void VmtpServer::Queue(vmtploop::Session& s, std::uint8_t header, const std::string& body,
                       bool big) {
  auto pkg = VeskCloud::CVmtpPackage::Raw(
      header, reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), s.cipher());
  QueueBytes(s, std::string(reinterpret_cast<const char*>(pkg.data()), pkg.size()), big);
}

// Faults act here on the finished packet, so nothing computed while building it takes the change
// into account. The flip hits the second byte: 0x00 becomes 0x5A.
void VmtpServer::QueueBytes(vmtploop::Session& s, std::string bytes, bool big) {
  if (bytes.size() >= 2 && faults_.Take(&Faults::corrupt_next))
    bytes[1] = static_cast<char>(bytes[1] ^ 0x5A);
  vmtploop::Pace pace;
  // The piece size is rounded up: 10 bytes leave one by one, 40 bytes in 14 pieces of up to 3, and
  // 100,000 in 16 pieces of 6250. Trickling wins over the pace for big answers.
  if (faults_.Get().trickle)
    pace = {std::max<std::size_t>(1, (bytes.size() + kTricklePieces - 1) / kTricklePieces),
            kTrickleGapMs};
  else if (big)
    pace = {kBigPiece, kBigGapMs};
  loop_.SendBytes(s, std::move(bytes), pace);
}

// Closes the links without a word to the clients; DisconnectAll tells them first.
void VmtpServer::CloseAll() {
  loop_.ForEach([&](vmtploop::Session& s) { loop_.Close(s); });
}

void VmtpServer::DisconnectAll(std::uint16_t reason, const std::string& details) {
  // The body is the same for each link, but Queue packs it with that link's own cipher.
  // CloseAfterFlush lets the packet leave before the link ends.
  loop_.ForEach([&](vmtploop::Session& s) {
    VeskCloud::PacketBuffer body(64);
    VeskCloud::EncodeDisconnectIn(reason, details, body);
    Queue(s, VeskCloud::VmtpHeaderByte(VeskCloud::kVmtpDisconnect, 0), BufferText(body));
    loop_.CloseAfterFlush(s);
  });
}

}  // namespace imserver
