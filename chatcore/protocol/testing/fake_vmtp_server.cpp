/*
 * Plays the server side of the protocol for connection tests, replying as FakeServerOptions says.
 * On the loop thread, Answers::OnPacket decodes a packet, queues the configured reply and records
 * a ServerEvent; the test thread waits on those events or pushes traffic, which is posted to the
 * loop thread rather than sent by the caller. The event list is shared between both threads under
 * mutex_, with changed_ waking the waiters.
 */
#include "chatcore/protocol/testing/fake_vmtp_server.h"

#include <chrono>

#include "chatcore/platform/os_socket.h"
#include "chatcore/platform/os_time.h"
#include "chatcore/protocol/vmtp_package.h"

namespace VeskCloud::testing {

namespace {
constexpr int kBacklog = 16;
}  // namespace

FakeVmtpServer::FakeVmtpServer(FakeServerOptions options) : options_(std::move(options)) {
  // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
  // number is known only after Listen, and clients read it through port().
  loop_.Listen("127.0.0.1", 0, kBacklog);
  port_ = loop_.port();
  loop_.Start("fake-vmtp");
}

// events_, mutex_ and changed_ are declared after loop_ and so are destroyed before it. Stopping
// here joins the loop thread while they still exist.
FakeVmtpServer::~FakeVmtpServer() { Stop(); }

void FakeVmtpServer::Stop() { loop_.Stop(); }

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
  // Recounts from the first event, so events recorded before the call count too, and two waits for
  // a count of 1 can be met by the same event. Returns false on timeout.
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
  loop_.Post([this, reason, details] {
    loop_.ForEach([&](vmtploop::Session& s) {
      PacketBuffer body(64);
      EncodeDisconnectIn(reason, details, body);
      Write(s, VmtpHeaderByte(kVmtpDisconnect, 0), body);
    });
  });
}

void FakeVmtpServer::CloseLinks() {
  loop_.Post([this] { loop_.ForEach([&](vmtploop::Session& s) { loop_.Close(s); }); });
}

void FakeVmtpServer::PushPublish(int qos, bool dup, uint16_t id, const std::string& topic,
                                 const std::vector<uint8_t>& payload) {
  loop_.Post([this, qos, dup, id, topic, payload] {
    PacketBuffer body(128);
    EncodePublishIn(1700000002, topic, "target-1", id, payload.data(), payload.size(), body);
    const uint8_t header = static_cast<uint8_t>(VmtpHeaderByte(kVmtpPublish, qos) |
                                                (dup ? vmtploop::kVmtpDupFlag : 0));
    // One encoded body serves every session, because Send builds the packet with the session's own
    // cipher.
    loop_.ForEach([&](vmtploop::Session& s) { Write(s, header, body); });
  });
}

void FakeVmtpServer::PushRaw(const std::vector<uint8_t>& bytes) {
  loop_.Post([this, bytes] {
    // SendBytes bypasses the framing and cipher that Send applies, so the client receives exactly
    // these bytes.
    loop_.ForEach(
        [&](vmtploop::Session& s) { loop_.SendBytes(s, std::string(bytes.begin(), bytes.end())); });
  });
}

void FakeVmtpServer::Write(vmtploop::Session& s, uint8_t header, const PacketBuffer& body,
                           vmtploop::Pace pace) {
  loop_.Send(s, header, body.data(), body.size(), pace);
}

void FakeVmtpServer::SendConnAck(vmtploop::Session& s) {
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
  Write(s, VmtpHeaderByte(kVmtpConnAck, 0), body);
  // Must follow the Write: the packet is built with the cipher in force at that moment, so
  // CONNACK, which carries the key, goes out under the old cipher and later packets use the new
  // one. A refused connection keeps the old cipher.
  if (options_.cipher && f.status == 0) s.cipher().Set(1, options_.cipher_key);
}

void FakeVmtpServer::Answers::OnOpen(vmtploop::Session& s) {
  s.cipher().SetAltScramble(owner_.options_.alt_scramble);
  owner_.Record(ServerEvent{});
}

void FakeVmtpServer::Answers::OnPacket(vmtploop::Session& s, ReceivedPacket& p) {
  const FakeServerOptions& o = owner_.options_;
  vmtploop::VmtpLoop& loop = owner_.loop_;
  ServerEvent e;
  e.type = p.type;
  PacketBuffer out(256);
  switch (p.type) {
    case kVmtpConnect: {
      ConnectBody b = DecodeConnect(p.data(), p.length);
      e.detail = b.client_id.value_or("") + "|" + b.user_name.value_or("") + "|" +
                 b.password.value_or("") + "|" + b.will_message.value_or("");
      if (o.send_connack) {
        // Captured by id and looked up again, because the session may be gone when the delay ends.
        // A delay of 0 also goes through the timer list and fires later in the same loop turn.
        const uint64_t id = s.id();
        loop.At(os::MonotonicMs() + o.connack_delay_ms, id, [this, id] {
          if (vmtploop::Session* live = owner_.loop_.Find(id)) owner_.SendConnAck(*live);
        });
      }
      break;
    }
    case kVmtpPingReq:
      if (o.answer_pings)
        loop.SendBytes(
            s, std::string(reinterpret_cast<const char*>(kPingRespPacket), sizeof kPingRespPacket));
      break;
    case kVmtpPublish:
    case kVmtpQuery: {
      RequestBody b = DecodeRequest(p.data(), p.length);
      e.id = b.message_id;
      e.topic = b.topic.value_or("");
      e.signature_ok = b.signature_ok;
      e.payload.assign(b.payload, b.payload + b.payload_len);
      if (p.type == kVmtpPublish && p.qos > 0 && o.ack_publishes) {
        EncodePubAckIn(b.message_id, 1700000000, o.ack_status, 7, o.ack_uid, out);
        owner_.Write(s, VmtpHeaderByte(kVmtpPubAck, 0), out);
      }
      // Tested before answer_queries, so the large reply is sent even when ordinary answers are
      // off. By default 204800 payload bytes in pieces of 4096, 100 ms apart, take about five
      // seconds.
      if (p.type == kVmtpQuery && e.topic == o.large_topic) {
        std::vector<uint8_t> payload(o.large_bytes, 0x42);
        EncodeQueryAck(b.message_id, 1700000001, 0, payload.data(), payload.size(), out);
        owner_.Write(s, VmtpHeaderByte(kVmtpQueryAck, 0), out,
                     vmtploop::Pace{o.piece_bytes, o.piece_delay_ms});
      } else if (p.type == kVmtpQuery && o.answer_queries) {
        EncodeQueryAck(b.message_id, 1700000001, 0, o.query_answer.data(), o.query_answer.size(),
                       out);
        owner_.Write(s, VmtpHeaderByte(kVmtpQueryAck, 1), out);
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
  const bool disconnect = p.type == kVmtpDisconnect;
  // Replies have only been queued so far and leave in the loop's later write pass, so the event is
  // on record before the client can see an answer.
  owner_.Record(std::move(e));
  if (disconnect && owner_.options_.close_on_disconnect) loop.CloseAfterFlush(s);
}

// Binds a port chosen by the system and closes it again at once. Connects are refused for as long
// as no other process takes that number.
uint16_t RefusingPort() {
  os::SocketHandle s = os::kInvalidSocket;
  uint16_t port = 0;
  os::Listen("127.0.0.1", 0, 1, &s, &port);
  os::CloseSocket(s);
  return port;
}

}  // namespace VeskCloud::testing
