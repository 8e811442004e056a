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

constexpr int kBacklog = 64;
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

VmtpServer::~VmtpServer() { Stop(); }

int VmtpServer::Listen(const std::string& ip, std::uint16_t port) {
  return loop_.Listen(ip, port, kBacklog);
}

void VmtpServer::Start() { loop_.Start("imserver-vmtp"); }

void VmtpServer::Stop() { loop_.Stop(); }

void VmtpServer::OnOpen(vmtploop::Session& s) {
  s.cipher().SetAltScramble(faults_.Get().alt_scramble);
  s.context = new Conn();
}

void VmtpServer::OnClose(vmtploop::Session& s) {
  delete static_cast<Conn*>(s.context);
  s.context = nullptr;
}

void VmtpServer::OnPacket(vmtploop::Session& s, VeskCloud::ReceivedPacket& p) {
  switch (p.type) {
    case VeskCloud::kVmtpConnect:
      OnConnect(s, p.data(), p.length);
      break;
    case VeskCloud::kVmtpPingReq:
      QueueBytes(s,
                 std::string(reinterpret_cast<const char*>(VeskCloud::kPingRespPacket),
                             sizeof VeskCloud::kPingRespPacket),
                 false);
      break;
    case VeskCloud::kVmtpPublish:
      OnPublish(s, p);
      break;
    case VeskCloud::kVmtpQuery:
      OnQuery(s, p);
      break;
    case VeskCloud::kVmtpDisconnect:
      // The client waits for the server to end the link.
      loop_.CloseAfterFlush(s);
      break;
    default:  // PUBACK and QUERYCON of the client need no answer
      break;
  }
}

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
    ack.connect_time = static_cast<std::uint64_t>(os::WallMs());
    if (f.cipher) {
      ack.cipher = true;
      ack.cipher_key = RandomHex(8);  // 16 characters: the AES key
    }
  }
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
  loop_.At(os::MonotonicMs() + static_cast<std::uint64_t>(f.connack_delay_ms), id, [this, id] {
    if (vmtploop::Session* live = loop_.Find(id)) SendConnAck(*live);
  });
}

void VmtpServer::SendConnAck(vmtploop::Session& s) {
  Conn& c = ConnOf(s);
  QueueBytes(s, std::move(c.connack_packet), false);
  c.connack_packet.clear();
  if (!c.connack_key.empty()) s.cipher().Set(1, c.connack_key);
  c.user_id = c.connack_user;
}

void VmtpServer::OnPublish(vmtploop::Session& s, const VeskCloud::ReceivedPacket& p) {
  VeskCloud::RequestBody b = VeskCloud::DecodeRequest(p.data(), p.length);
  if (ConnOf(s).user_id.empty()) return;  // not authenticated
  std::string topic = b.topic.value_or("");
  std::string target = b.target.value_or("");
  std::int64_t now = os::WallMs();
  std::string uid = RandomHex(10);
  if (p.qos > 0 && !faults_.Get().drop_acks) {
    VeskCloud::PacketBuffer body(64);
    VeskCloud::EncodePubAckIn(b.message_id, static_cast<std::uint32_t>(now / 1000), 0,
                              static_cast<std::uint16_t>(now % 1000), uid, body);
    Queue(s, VeskCloud::VmtpHeaderByte(VeskCloud::kVmtpPubAck, 0), BufferText(body));
  }
  if (b.payload && MessageTopicType(topic) != 0 && !target.empty()) {
    Relay(s, topic, target, p, static_cast<std::size_t>(b.payload - p.data()), b.payload_len);
  }
}

void VmtpServer::Relay(vmtploop::Session& from, const std::string& topic, const std::string& target,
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
  const std::string& sender = ConnOf(from).user_id;
  FillDownStream(*msg, sender, type, group ? target : "", classname, content, os::WallMs(),
                 RandomHex(10));
  std::string payload;
  if (VeskCloud::EncodePayload(*msg, &payload) != VeskCloud::PayloadStatus::kOk) return;
  loop_.ForEach([&](vmtploop::Session& to) {
    const std::string& user = ConnOf(to).user_id;
    if (&to == &from || user.empty()) return;
    if (!group && user != target) return;
    VeskCloud::PacketBuffer body(payload.size() + 64);
    VeskCloud::EncodePublishIn(static_cast<std::uint32_t>(os::WallSeconds()), "s_msg",
                               group ? target : sender, VeskCloud::NextMessageId(next_message_id_),
                               reinterpret_cast<const std::uint8_t*>(payload.data()),
                               payload.size(), body);
    Queue(to, VeskCloud::VmtpHeaderByte(VeskCloud::kVmtpPublish, 1), BufferText(body));
  });
}

void VmtpServer::OnQuery(vmtploop::Session& s, const VeskCloud::ReceivedPacket& p) {
  VeskCloud::RequestBody b = VeskCloud::DecodeRequest(p.data(), p.length);
  const std::string& user = ConnOf(s).user_id;
  if (user.empty()) return;
  if (faults_.Get().drop_acks) return;
  std::string topic = b.topic.value_or("");
  bool big = faults_.Take(&Faults::big_queryack);
  std::string payload;
  if (big)
    payload = HistoryAnswer(kBigMessages, user);
  else if (IsHistoryTopic(topic))
    payload = HistoryAnswer(0, user);
  else if (topic == "pullMp")
    payload = PullMpAnswer();
  VeskCloud::PacketBuffer body(payload.size() + 64);
  VeskCloud::EncodeQueryAck(b.message_id, static_cast<std::uint32_t>(os::WallSeconds()), 0,
                            reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(),
                            body);
  Queue(s, VeskCloud::VmtpHeaderByte(VeskCloud::kVmtpQueryAck, 0), BufferText(body), big);
}

void VmtpServer::Queue(vmtploop::Session& s, std::uint8_t header, const std::string& body,
                       bool big) {
  auto pkg = VeskCloud::CVmtpPackage::Raw(
      header, reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), s.cipher());
  QueueBytes(s, std::string(reinterpret_cast<const char*>(pkg.data()), pkg.size()), big);
}

void VmtpServer::QueueBytes(vmtploop::Session& s, std::string bytes, bool big) {
  if (bytes.size() >= 2 && faults_.Take(&Faults::corrupt_next))
    bytes[1] = static_cast<char>(bytes[1] ^ 0x5A);
  vmtploop::Pace pace;
  if (faults_.Get().trickle)
    pace = {1, kTrickleGapMs};
  else if (big)
    pace = {kBigPiece, kBigGapMs};
  loop_.SendBytes(s, std::move(bytes), pace);
}

void VmtpServer::CloseAll() {
  loop_.ForEach([&](vmtploop::Session& s) { loop_.Close(s); });
}

void VmtpServer::DisconnectAll(std::uint16_t reason, const std::string& details) {
  loop_.ForEach([&](vmtploop::Session& s) {
    VeskCloud::PacketBuffer body(64);
    VeskCloud::EncodeDisconnectIn(reason, details, body);
    Queue(s, VeskCloud::VmtpHeaderByte(VeskCloud::kVmtpDisconnect, 0), BufferText(body));
    loop_.CloseAfterFlush(s);
  });
}

}  // namespace imserver
