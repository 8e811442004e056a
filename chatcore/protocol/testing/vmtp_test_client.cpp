/*
 * Runs one client link to a VMTP server on 127.0.0.1. Publish and Query build whole packets under
 * the current cipher and write them through SendRaw; input moves only while a wait runs, when
 * ReadSome feeds socket bytes to the reader, turns complete packets into Incoming records and
 * appends them to queue_. Take then removes the first match and leaves the rest in arrival order.
 * Both directions share cipher_, which changes when a CONNACK carries a key, so SignIn has to
 * finish before requests that must go out under that key.
 */
#include "chatcore/protocol/testing/vmtp_test_client.h"

#include "chatcore/platform/os_time.h"
#include "chatcore/protocol/received_packet.h"
#include "chatcore/protocol/vmtp_bodies.h"
#include "chatcore/protocol/vmtp_constants.h"
#include "chatcore/protocol/vmtp_package.h"

namespace VeskCloud::testing {

namespace os = VeskCloud::os;

namespace {
constexpr int kConnectTimeoutMs = 2000;
constexpr std::size_t kReadChunk = 16384;
// Message ids are 16-bit, 0 to 65535, so -1 cannot collide with a real one.
constexpr int kAnyId = -1;

// Null gives an empty string; a QUERYACK without payload relies on this, since DecodeQueryAck then
// sets its pointer to null. The copy lets an Incoming outlive the packet it came from.
std::string Bytes(const std::uint8_t* p, std::size_t n) {
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}
}  // namespace

// A failed connect is not thrown: it leaves connected() false, which SendRaw and ReadSome test
// first.
VmtpTestClient::VmtpTestClient(std::uint16_t port) {
  if (os::ConnectWithTimeout("127.0.0.1", port, kConnectTimeoutMs, &socket_) != 0)
    socket_ = os::kInvalidSocket;
}

VmtpTestClient::~VmtpTestClient() { os::CloseSocket(socket_); }

// False covers a failed write, no CONNACK within the default wait and a non-zero status alike. The
// CONNACK is taken off the queue here, so a later wait will not see it.
bool VmtpTestClient::SignIn(const std::string& token, const std::string& app_key) {
  VeskCloud::ConnectFields f;
  f.app_key = app_key;
  f.token = token;
  f.client_id = "test-device";
  VeskCloud::CVmtpConnect p(f, false);
  if (!SendRaw(Bytes(p.data(), p.size()))) return false;
  auto ack = WaitFor(VeskCloud::kVmtpConnAck);
  return ack && ack->status == 0;
}

// The id comes back whether or not the write succeeded; pass it to WaitForAck to learn the
// outcome.
std::uint16_t VmtpTestClient::Publish(const std::string& topic, const std::string& target,
                                      const std::string& payload, int qos) {
  const std::uint16_t id = VeskCloud::NextMessageId(next_id_);
  VeskCloud::CVmtpPublish p(id, reinterpret_cast<const std::uint8_t*>(payload.data()),
                            payload.size(), topic, target, qos, nullptr, cipher_);
  SendRaw(Bytes(p.data(), p.size()));
  return id;
}

// Ids come from the same next_id_ that Publish uses; the answer is matched by type and id
// together.
std::uint16_t VmtpTestClient::Query(const std::string& topic, const std::string& target,
                                    const std::string& payload) {
  const std::uint16_t id = VeskCloud::NextMessageId(next_id_);
  VeskCloud::CVmtpQuery p(id, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(),
                          topic, target, nullptr, cipher_);
  SendRaw(Bytes(p.data(), p.size()));
  return id;
}

bool VmtpTestClient::SendRaw(const std::string& bytes) {
  return connected() && os::SendAll(socket_, bytes.data(), bytes.size()) == 0;
}

// True means bytes arrived, not that a packet was completed, so callers look in the queue again
// and call back with the time they have left.
bool VmtpTestClient::ReadSome(int timeout_ms) {
  if (!connected() || closed_) return false;
  std::vector<os::PollEntry> e(1);
  e[0].socket = socket_;
  e[0].want_read = true;
  int err = 0;
  if (os::WaitReady(e, timeout_ms, &err) <= 0) return false;
  std::uint8_t buf[kReadChunk];
  // Never reads more than the reader has room for, so Feed can take the whole chunk.
  const std::size_t room = std::min(sizeof buf, reader_.free_space());
  const long n = os::Recv(socket_, buf, room, &err);
  if (n <= 0) {
    // Zero is the peer's orderly end. A would-block error after a wake-up is no end, so closed_
    // stays false and the waits try again.
    closed_ = n == 0 || !os::IsWouldBlock(err);
    return false;
  }
  reader_.Feed(buf, static_cast<std::size_t>(n));
  // One read may hold several packets or only part of one; a partial packet stays in the reader
  // for the next call.
  for (;;) {
    VeskCloud::ReaderResult r = reader_.Next(cipher_);
    if (r.reset) reader_.Clear();
    if (!r.packet) break;
    VeskCloud::ReceivedPacket& p = *r.packet;
    // Must precede the decoders below, and uses the cipher as it stood before this packet, so a
    // CONNACK is not decoded with the key it delivers.
    VeskCloud::DecodeBody(p, cipher_);
    Incoming in;
    in.type = p.type;
    in.dup = p.dup;
    in.qos = p.qos;
    switch (p.type) {
      case VeskCloud::kVmtpConnAck: {
        auto b = VeskCloud::DecodeConnAck(p.data(), p.length);
        in.status = b.status;
        in.user_id = b.user_id.value_or("");
        // Takes effect at the next reader_.Next call, so packets behind the CONNACK in the same
        // chunk are already read with the new key.
        if (b.cipher_flag == 1 && b.cipher_key) cipher_.Set(1, *b.cipher_key);
        break;
      }
      case VeskCloud::kVmtpPublish: {
        auto b = VeskCloud::DecodePublishIn(p.data(), p.length);
        in.time = b.time;
        in.topic = b.topic.value_or("");
        in.target = b.target.value_or("");
        in.id = b.message_id;
        in.payload = Bytes(b.payload, b.payload_len);
        break;
      }
      case VeskCloud::kVmtpPubAck: {
        auto b = VeskCloud::DecodePubAckIn(p.data(), p.length);
        in.id = b.message_id;
        in.time = b.time;
        in.status = b.status;
        in.millis = b.millis;
        in.uid = b.message_uid.value_or("");
        break;
      }
      case VeskCloud::kVmtpQueryAck: {
        auto b = VeskCloud::DecodeQueryAck(p.data(), p.length);
        in.id = b.message_id;
        in.time = b.time;
        in.status = b.status;
        in.payload = Bytes(b.payload, b.payload_len);
        break;
      }
      // Other types are still queued, with only type, dup and qos filled in.
      default:
        break;
    }
    queue_.push_back(std::move(in));
  }
  return true;
}

// An empty topic and kAnyId each match everything, leaving type as the only test.
std::optional<Incoming> VmtpTestClient::Take(int type, const std::string& topic, int id) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->type != type) continue;
    if (!topic.empty() && it->topic != topic) continue;
    if (id != kAnyId && it->id != id) continue;
    Incoming in = std::move(*it);
    queue_.erase(it);
    return in;
  }
  return std::nullopt;
}

std::optional<Incoming> VmtpTestClient::WaitFor(int type, const std::string& topic,
                                                int timeout_ms) {
  // One deadline covers all the reads: with 3000 ms allowed and a packet of another type after
  // 1200, the next read gets 1800.
  const std::uint64_t deadline = os::MonotonicMs() + static_cast<std::uint64_t>(timeout_ms);
  for (;;) {
    if (auto in = Take(type, topic, kAnyId)) return in;
    const std::uint64_t now = os::MonotonicMs();
    if (now >= deadline) return std::nullopt;
    // Only a closed link ends the wait early; any other false goes round again to the deadline
    // check.
    if (!ReadSome(static_cast<int>(deadline - now)) && closed_) return Take(type, topic, kAnyId);
  }
}

std::optional<Incoming> VmtpTestClient::WaitForAck(int type, std::uint16_t id, int timeout_ms) {
  const std::uint64_t deadline = os::MonotonicMs() + static_cast<std::uint64_t>(timeout_ms);
  for (;;) {
    if (auto in = Take(type, "", id)) return in;
    const std::uint64_t now = os::MonotonicMs();
    if (now >= deadline) return std::nullopt;
    if (!ReadSome(static_cast<int>(deadline - now)) && closed_) return Take(type, "", id);
  }
}

// The end is noticed only by reading, so this keeps reading; packets that arrive before it are
// queued and can still be taken afterwards.
bool VmtpTestClient::WaitClosed(int timeout_ms) {
  const std::uint64_t deadline = os::MonotonicMs() + static_cast<std::uint64_t>(timeout_ms);
  while (!closed_) {
    const std::uint64_t now = os::MonotonicMs();
    if (now >= deadline) return false;
    ReadSome(static_cast<int>(deadline - now));
  }
  return true;
}

}  // namespace VeskCloud::testing
