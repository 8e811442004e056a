/*
 * Runs the client side of one connection over a TCP socket: connect handshake, publishes, queries,
 * pings, confirmations and disconnect. Commands that expect an answer are parked in waiting_ under
 * their message id. Received bytes go through OnRawData and Dispatch to a handler, which takes the
 * parked command out and ends it; the Check methods and ScanWaiting deal with what never arrives.
 * state_mutex_ covers the protocol state, the cipher and the id counter, and is taken after the
 * send lock where both are held. Command results are delivered after this class has released its
 * own mutexes.
 */
#include "chatcore/protocol/qx_socket.h"
#include "chatcore/protocol/result_codes.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "chatcore/platform/os_time.h"
#include "chatcore/protocol/connection_channel.h"
#include "chatcore/protocol/connection_config.h"
#include "chatcore/protocol/engine_client.h"
#include "chatcore/protocol/protocol_log.h"
#include "chatcore/protocol/vmtp_bodies.h"
#include "chatcore/protocol/vmtp_package.h"

namespace VeskCloud {

// One lock for the whole process, shared by every socket. It is the outermost lock here: code that
// already holds state_mutex_ or waiting_mutex_ must not take it, or it could deadlock with a
// sender.
os::Mutex& SendLock() {
  static os::Mutex lock;
  return lock;
}

namespace {

// log points at a string literal, so a Refusal can be copied freely and frees nothing.
struct Refusal {
  int code;
  const char* log;
};

// CONNACK status -> connect result code and log text.
bool RefusalFor(uint16_t status, Refusal* out) {
  switch (status) {
    case 1:
      *out = {rc::kVersionIncorrect, "version incorrect"};
      return true;
    case 2:
      *out = {rc::kIdReject, "id reject"};
      return true;
    case 3:
      *out = {rc::kServerUnavailable, "server unavaliable"};
      return true;
    case 4:
      *out = {rc::kBadCredentials, "username/password error"};
      return true;
    case 5:
      *out = {rc::kNotAuthorized, "not authorized"};
      return true;
    case 6:
      *out = {rc::kRedirect, "redirect"};
      return true;
    case 7:
      *out = {rc::kPackageNameInvalid, "package name invalid"};
      return true;
    case 8:
      *out = {rc::kAppBlocked, "APP blocked/deleted"};
      return true;
    case 9:
      *out = {rc::kUserBlocked, "user blocked"};
      return true;
    case 10:
      *out = {rc::kTokenExpired, "token expire"};
      return true;
    case 11:
      *out = {rc::kDeviceError, "device error"};
      return true;
    case 13:
      *out = {rc::kLoginOtherDevice, "login other device"};
      return true;
    default:
      // out is left unset here, so it may be read only after a true result. Status 12 and
      // everything above 13 end up here.
      return false;
  }
}

uint64_t Now() { return os::MonotonicMs(); }

}  // namespace

// channel must not be null: its handler and params are read at once. The cipher and the pong
// timeout are starting values, which an accepting CONNACK may replace.
CQxSocket::CQxSocket(ConnectionChannel* channel, const ServerAddress& address, uint32_t generation)
    : TcpSocket(&channel->handler()),
      channel_(channel),
      address_(address),
      generation_(generation),
      cipher_(channel->params().alt_scramble),
      pong_timeout_ms_(kInitialPongTimeoutMs) {}

CQxSocket::~CQxSocket() {
  std::map<uint16_t, CVmtpSendWaitting> left;
  {
    std::lock_guard<os::Mutex> lock(waiting_mutex_);
    // The table is emptied by a swap so that the commands run without waiting_mutex_ held. Each
    // command still parked gets a timeout result, so none vanishes without an answer.
    left.swap(waiting_);
  }
  if (!left.empty()) ProtoLog("P-reason-C;;;destroy_map;;;socket ~");
  for (auto& [id, entry] : left) entry.command->OnResult(rc::kResponseTimeout, std::string());
}

int CQxSocket::vmtp_state() const {
  std::lock_guard<os::Mutex> lock(state_mutex_);
  return state_;
}

size_t CQxSocket::waiting_count() const {
  std::lock_guard<os::Mutex> lock(waiting_mutex_);
  return waiting_.size();
}

// Fills both outputs even when it returns false, because callers log them. The answer is a
// snapshot: the link can drop right afterwards, so a sender still has to look at the result of
// Send.
bool CQxSocket::Ready(int* state, bool* net) const {
  *net = is_connected();
  std::lock_guard<os::Mutex> lock(state_mutex_);
  *state = state_;
  return *net && state_ == kConnAckReceived;
}

// From here on the socket works without a channel, which is why the code tests channel_ before
// using it.
void CQxSocket::Detach() { channel_ = nullptr; }

void CQxSocket::ClearPendingReport() {
  std::lock_guard<os::Mutex> lock(state_mutex_);
  pending_report_ = false;
}

// Reads and clears the flag in one locked step. When two paths race to report a connect, only the
// one that gets true may call ConnectCallback.
bool CQxSocket::TakePendingReport() {
  std::lock_guard<os::Mutex> lock(state_mutex_);
  const bool was = pending_report_;
  pending_report_ = false;
  return was;
}

void CQxSocket::ReportPendingOrCode(int code, int detail, const std::string& text) {
  // Only the low 16 bits of the elapsed time are kept: 70000 ms is reported as 4464.
  const int elapsed = static_cast<int>(static_cast<uint16_t>(Now() - connect_started_ms()));
  if (TakePendingReport()) {
    ConnectCallback::Instance().OnResult(code, detail, elapsed, text);
  } else if (channel_ != nullptr) {
    channel_->client()->ReportConnectionCode(code, detail, text);
  }
}

// Does nothing when there is no channel or no observer. The observer runs on the calling thread.
void CQxSocket::Statistics(int code, int detail, int64_t id, const std::string& topic,
                           const char* category, const char* event) {
  if (channel_ == nullptr) return;
  IConnectionObserver* observer = channel_->client()->hooks().observer;
  if (observer == nullptr) return;
  StatisticsRecord r;
  r.code = code;
  r.detail = detail;
  r.message_id = id;
  r.session_tag = session_tag_;
  r.topic = topic;
  r.category = category;
  r.event = event;
  observer->OnStatistics(r);
}

// ---- race callbacks ------------------------------------------------------

void CQxSocket::OnConnected() { attempt_ = Attempt::kConnected; }

void CQxSocket::OnConnectFailed(int wsa_error) { FailAttempt(wsa_error); }

// ---- sends ---------------------------------------------------------------

void CQxSocket::SendConnect() {
  if (channel_ == nullptr) {
    ProtoLog("P-reason-C;;;send_connect;;;m_pWork null");
    // With no channel, only a connect result that is still pending can be delivered; otherwise
    // this call reports nothing.
    ReportPendingOrCode(rc::kChannelUnavailable, 0, std::string());
    return;
  }
  const ChannelParams& p = channel_->params();
  ConnectFields f;
  f.will_topic = p.will_topic;
  f.client_id = p.client_id;
  f.app_key = p.app_key;
  f.token = p.token;
  f.device_info = p.device_info;
  f.clean = p.clean;
  long n;
  {
    std::lock_guard<os::Mutex> send(SendLock());
    CVmtpConnect packet(f, p.alt_scramble);
    // A packet that could not be built counts as a failed send, so one test below covers both.
    n = packet.ok() ? Send(packet.data(), packet.size()) : -1;
  }
  if (n < 0) {
    ProtoLog("P-reason-C;;;send_connect;;;failed");
    ReportPendingOrCode(rc::kSendFailed, 0, std::string());
    return;
  }
  // Stored before the state changes: CheckConnAck starts timing as soon as it sees kConnectSent,
  // and would otherwise measure from an old value.
  connect_sent_ms_ = Now();
  std::lock_guard<os::Mutex> lock(state_mutex_);
  state_ = kConnectSent;
  abandon_ = false;
}

// Who ends the command depends on the path. If the socket is not ready, or qos is 0, it goes back
// to the caller with command_code. With qos above 0 it stays in waiting_, even if the send fails;
// then only report_code is set, and ScanWaiting ends the command later.
SendOutcome CQxSocket::SendPublish(const std::string& topic, const std::string& target, int qos,
                                   const uint8_t* payload, size_t len,
                                   std::unique_ptr<ICallback> command) {
  SendOutcome out;
  // Held from the readiness check to the write, so packets leave in the order in which their ids
  // were drawn.
  std::lock_guard<os::Mutex> send(SendLock());
  int state;
  bool net;
  if (!Ready(&state, &net)) {
    ProtoLog("P-reason-C;;;send_publish;;;conn:%d,net:%d", state, net ? 1 : 0);
    out.command_code = rc::kChannelUnavailable;
    out.command = std::move(command);
    return out;
  }
  uint16_t id;
  std::unique_ptr<CVmtpPublish> packet;
  {
    // The id counter and the cipher are shared with the receive side and the confirmations, so the
    // packet is built under the lock that guards them.
    std::lock_guard<os::Mutex> lock(state_mutex_);
    id = NextMessageId(message_id_);
    packet = std::make_unique<CVmtpPublish>(id, payload, len, topic, target, qos, command.get(),
                                            cipher_);
  }
  // The length logged is the caller's payload, not the framed packet.
  ProtoLog("P-reason-C;;;send_publish;;;len:%lu,qos:%d,msgid:%u,method:%s",
           static_cast<unsigned long>(len), qos, static_cast<unsigned>(id), topic.c_str());
  // Once parked, the command may be ended by the worker at any moment: it is
  // not touched here again.
  if (qos > 0) {
    std::lock_guard<os::Mutex> lock(waiting_mutex_);
    // Parked before the write. An acknowledgement can arrive as soon as the bytes are out, and
    // HandlePubAck would otherwise find no entry and drop it.
    waiting_[id] = CVmtpSendWaitting{Now(), std::move(command), topic};
  }
  const long n = packet->ok() ? Send(packet->data(), packet->size()) : -1;
  if (qos <= 0) {
    // No acknowledgement is awaited at qos 0, so the result of the write is already the final one.
    out.command_code = n >= 0 ? 0 : rc::kSendFailed;
    out.command = std::move(command);
  } else if (n < 0) {
    ProtoLog("P-reason-C;;;send_publish;;;failed");
    out.report_code = rc::kSendFailed;
  }
  return out;
}

// Follows SendPublish, but a query always expects an answer, so once the socket is ready the
// command is parked on every path and never handed back.
SendOutcome CQxSocket::SendQuery(const std::string& topic, const std::string& target,
                                 const uint8_t* payload, size_t len,
                                 std::unique_ptr<ICallback> command) {
  SendOutcome out;
  std::lock_guard<os::Mutex> send(SendLock());
  int state;
  bool net;
  if (!Ready(&state, &net)) {
    ProtoLog("P-reason-C;;;send_query;;;conn:%d,net:%d,method:%s", state, net ? 1 : 0,
             topic.c_str());
    out.command_code = rc::kChannelUnavailable;
    out.command = std::move(command);
    return out;
  }
  uint16_t id;
  std::unique_ptr<CVmtpQuery> packet;
  {
    std::lock_guard<os::Mutex> lock(state_mutex_);
    id = NextMessageId(message_id_);
    packet = std::make_unique<CVmtpQuery>(id, payload, len, topic, target, command.get(), cipher_);
  }
  ProtoLog("P-reason-C;;;send_query;;;len:%lu,qos:%d,msgid:%d,method:%s",
           static_cast<unsigned long>(len), 1, static_cast<int>(id), topic.c_str());
  {
    // From here the table owns the command (see SendPublish).
    std::lock_guard<os::Mutex> lock(waiting_mutex_);
    waiting_[id] = CVmtpSendWaitting{Now(), std::move(command), topic};
  }
  const long n = packet->ok() ? Send(packet->data(), packet->size()) : -1;
  if (n < 0) {
    ProtoLog("P-reason-C;;;send_query;;;failed");
    // The command stays parked and gets its result from ScanWaiting; this code only tells the
    // caller that the write failed.
    out.report_code = rc::kSendFailed;
  }
  return out;
}

void CQxSocket::SendPing() {
  int state;
  bool net;
  if (!Ready(&state, &net)) {
    ProtoLog("P-reason-C;;;send_ping;;;socket disconnected");
    return;
  }
  const uint64_t now = Now();
  // Zero means that no ping is outstanding, as the pong resets it. An unanswered ping blocks
  // another one only until kPingInProgressMs has passed.
  if (last_ping_ms_ != 0 && now - last_ping_ms_ < ScaledMs(kPingInProgressMs)) {
    ProtoLog("P-reason-C;;;send_ping;;;ping in progress");
    return;
  }
  // Both fields are set before the write, so a pong that arrives at once is not overwritten by
  // this setup.
  last_ping_ms_ = now;
  pong_received_ = false;
  long n;
  {
    std::lock_guard<os::Mutex> send(SendLock());
    n = Send(kPingReqPacket, sizeof kPingReqPacket);
  }
  if (n < 0) {
    ProtoLog("P-reason-C;;;send_ping;;;failed");
    if (channel_ != nullptr)
      channel_->client()->ReportConnectionCode(rc::kPingSendFailed, 0, std::string());
  }
}

// Shared by the confirmations that consist of an id and the cipher alone; what names the step in
// the log. A socket that is not ready is reported to the client, while a failed write is only
// logged.
template <class Packet>
void CQxSocket::SendConfirm(const char* what, uint16_t id) {
  int state;
  bool net;
  if (!Ready(&state, &net)) {
    ProtoLog("P-reason-C;;;%s;;;conn:%d,net:%d", what, state, net ? 1 : 0);
    if (channel_ != nullptr)
      channel_->client()->ReportConnectionCode(rc::kChannelUnavailable, 0, std::string());
    return;
  }
  long n;
  {
    // The send lock comes first and the state lock second, as in the other senders; the reverse
    // order could deadlock.
    std::lock_guard<os::Mutex> send(SendLock());
    std::lock_guard<os::Mutex> lock(state_mutex_);
    Packet packet(id, cipher_);
    n = packet.ok() ? Send(packet.data(), packet.size()) : -1;
  }
  if (n < 0) ProtoLog("P-reason-C;;;%s;;;failed", what);
}

void CQxSocket::SendPubAck(uint16_t id) {
  ProtoLog("P-reason-C;;;send_publish_ack;;;%d", id);
  // While a read span is open the id is only queued, and EndReadSpan sends the whole queue.
  // Outside a span it goes out at once.
  if (holding_acks_) {
    held_acks_.push_back(id);
    return;
  }
  SendConfirm<CVmtpPublishAck>("send_publish_ack", id);
}

void CQxSocket::BeginReadSpan(IMessageHandler* handler) {
  holding_acks_ = true;
  if (handler != nullptr) handler->OnReadBegin();
}

void CQxSocket::EndReadSpan(IMessageHandler* handler) {
  // The acknowledgements go before the span's deliveries, as each went
  // before its message was handled: a listener that signs out cannot strand
  // them.
  holding_acks_ = false;
  SendHeldPubAcks();
  if (handler != nullptr) handler->OnReadEnd();
}

void CQxSocket::SendHeldPubAcks() {
  if (held_acks_.empty()) return;
  std::vector<uint16_t> ids;
  // Moves the ids out first, leaving the queue empty whatever happens to this batch.
  ids.swap(held_acks_);
  int state;
  bool net;
  if (!Ready(&state, &net)) {
    // Each id takes the single-packet path, so a link that is down is logged and reported once per
    // id, as it would be without batching.
    for (uint16_t id : ids) SendConfirm<CVmtpPublishAck>("send_publish_ack", id);
    return;
  }
  // One write for all: the packets are what each would have been alone.
  long n;
  {
    std::lock_guard<os::Mutex> send(SendLock());
    std::lock_guard<os::Mutex> lock(state_mutex_);
    std::vector<uint8_t> out;
    bool ok = true;
    for (uint16_t id : ids) {
      CVmtpPublishAck packet(id, cipher_);
      // One packet that cannot be built cancels the whole batch, since n becomes -1 and nothing is
      // written.
      ok = ok && packet.ok();
      out.insert(out.end(), packet.data(), packet.data() + packet.size());
    }
    n = ok ? Send(out.data(), out.size()) : -1;
  }
  if (n < 0) ProtoLog("P-reason-C;;;%s;;;failed", "send_publish_ack");
}

void CQxSocket::SendQueryCon(uint16_t id) { SendConfirm<CVmtpQueryCon>("send_query_confirm", id); }

// Returns 0 once the packet is written. Otherwise it marks the channel as destroying and returns
// an error, except for an internal reason, where the missing link does not count as a failure.
int CQxSocket::SendDisconnect(int reason) {
  ProtoLog("P-reason-C;;;send_disconnect;;;%d", reason);
  int state;
  bool net;
  if (Ready(&state, &net)) {
    long n;
    {
      std::lock_guard<os::Mutex> send(SendLock());
      std::lock_guard<os::Mutex> lock(state_mutex_);
      CVmtpDisconnect packet(static_cast<uint16_t>(reason), cipher_);
      n = packet.ok() ? Send(packet.data(), packet.size()) : -1;
      // Set even if the write failed. From now on Dispatch discards incoming packets and OnEnd
      // does not report the end of the link.
      abandon_ = true;
      // Starts the grace period that CheckDisconnectGrace measures.
      disconnect_sent_ms_ = Now();
    }
    if (n >= 0) {
      ProtoLog("P-reason-C;;;send_disconnect;;;done");
      // The server closes the link; its end is handled by the worker.
      return 0;
    }
  }
  // The worker closes the socket once it sees the channel destroying.
  if (channel_ != nullptr) channel_->MarkDestroying();
  return reason != ToWire(DisconnectReason::kInternal) ? rc::kChannelUnavailable : 0;
}

// ---- worker checks -------------------------------------------------------

void CQxSocket::CheckPong() {
  // Nothing to time: the pong is in, no ping is outstanding, or a large packet is occupying the
  // link and could delay the pong.
  if (pong_received_ || last_ping_ms_ == 0 || large_active_) return;
  const uint64_t now = Now();
  // Data received after the ping shows that the link is alive, so the wait starts afresh. With a
  // ping at 1000 and a check at 3000 that finds data, the timeout counts from 3000.
  if (data_since_ping_) {
    data_since_ping_ = false;
    last_ping_ms_ = now;
    return;
  }
  // Measured from the real round trip, so never time-scaled.
  if (now - last_ping_ms_ < pong_timeout_ms_) return;
  ProtoLog("P-reason-C;;;check_pong;;;timeout");
  // A connect that still awaits its result gets kNetworkUnavailable; an established connection
  // reports kPongTimeout instead.
  if (TakePendingReport()) {
    const int elapsed = static_cast<int>(static_cast<uint16_t>(now - connect_started_ms()));
    ConnectCallback::Instance().OnResult(rc::kNetworkUnavailable, 0, elapsed, std::string());
  } else if (channel_ != nullptr) {
    channel_->client()->ReportConnectionCode(rc::kPongTimeout, 0, std::string());
  }
  Close();
  if (channel_ != nullptr) channel_->MarkDestroying();
}

void CQxSocket::CheckConnAck() {
  if (vmtp_state() != kConnectSent) return;
  const uint64_t now = Now();
  if (now - connect_sent_ms_ < ScaledMs(kConnAckTimeoutMs)) return;
  ProtoLog("P-reason-C;;;check_connect;;;timeout");
  if (TakePendingReport()) {
    // Counted from the sending of CONNECT, not from the start of the connection attempt as in
    // CheckPong and OnEnd.
    const int elapsed = static_cast<int>(static_cast<uint16_t>(now - connect_sent_ms_));
    Statistics(rc::kConnackTimeout, 0, 0, std::string(), "CON", "P-rtcon-E");
    ConnectCallback::Instance().OnResult(rc::kConnackTimeout, 0, elapsed, std::string());
  }
  {
    std::lock_guard<os::Mutex> lock(state_mutex_);
    // Leaving kConnectSent makes the next check return at once, so the same timeout is not handled
    // twice.
    state_ = kNotConnected;
  }
  Close();
  if (channel_ != nullptr) channel_->MarkDestroying();
}

void CQxSocket::CheckDisconnectGrace() {
  uint64_t sent;
  {
    std::lock_guard<os::Mutex> lock(state_mutex_);
    sent = disconnect_sent_ms_;
  }
  // A server that never closes after our DISCONNECT must not keep the
  // worker alive for ever.
  if (sent == 0 || Now() - sent < ScaledMs(kDisconnectGraceMs)) return;
  Close();
  if (channel_ != nullptr) channel_->MarkDestroying();
}

// Works in two passes: expired entries are moved out under waiting_mutex_, then ended with the
// lock released. A command may send again from OnResult, and that needs the same mutex.
void CQxSocket::ScanWaiting() {
  const uint64_t now = Now();
  const bool net = is_connected();
  std::vector<std::pair<uint16_t, CVmtpSendWaitting>> expired;
  {
    std::lock_guard<os::Mutex> lock(waiting_mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      // A large packet holds up other answers, so the wait counts from its end if that is later.
      // An entry sent at 1000 with a large packet ending at 9000 is timed from 9000.
      const uint64_t since = std::max(it->second.send_ms, large_end_ms_);
      // Without a connection every entry expires at once, whatever its age and even during a large
      // packet, as no answer can come over this link.
      const bool timed_out =
          !net || (!large_active_ && AckWaitExpired(now, since, ScaledMs(kAckTimeoutS * 1000)));
      if (timed_out) {
        expired.emplace_back(it->first, std::move(it->second));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [id, entry] : expired) {
    ProtoLog("P-reason-C;;;scan_map;;;%d ack timeout", id);
    int state;
    bool connected;
    const bool ready = Ready(&state, &connected);
    // Recorded first so whoever hears the result can already see it.
    if (ready) Statistics(rc::kResponseTimeout, 0, id, entry.topic, "MSG", "P-rtmsg-E");
    entry.command->OnResult(rc::kResponseTimeout, std::string());
    // An overdue answer may mean a dead link, and the ping lets CheckPong find out. Further
    // entries in this loop normally find that ping still in progress and send none.
    SendPing();
  }
}

// Finds and removes in one locked step, so an acknowledgement and a timeout cannot both end the
// same command.
bool CQxSocket::TakeWaiting(uint16_t id, CVmtpSendWaitting* out) {
  std::lock_guard<os::Mutex> lock(waiting_mutex_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return false;
  *out = std::move(it->second);
  waiting_.erase(it);
  return true;
}

// ---- receive -------------------------------------------------------------

void CQxSocket::OnRawData(const uint8_t* data, size_t len) {
  // One read may hold part of a packet or several, so the bytes are fed to the reader and the loop
  // below runs until it yields no more packets.
  reader_.Feed(data, len);
  IMessageHandler* handler = channel_ != nullptr ? channel_->client()->hooks().messages : nullptr;
  // Ends the span of publishes and acknowledgements, however the loop ends.
  struct Span {
    CQxSocket* self;
    IMessageHandler* handler;
    bool open = false;
    void Set(bool on) {
      // Only a change of state has an effect, so a run of publishes opens the span once.
      if (on == open) return;
      open = on;
      on ? self->BeginReadSpan(handler) : self->EndReadSpan(handler);
    }
    // Closes an open span on either return from the loop, so queued acknowledgements are not left
    // behind.
    ~Span() { Set(false); }
  } span{this, handler};
  for (;;) {
    ReaderResult r;
    {
      // Next works with the cipher, which senders on other threads use as well.
      std::lock_guard<os::Mutex> lock(state_mutex_);
      r = reader_.Next(cipher_);
    }
    if (r.large_message_id != 0) {
      ProtoLog("P-reason-C;;;onrawdata;;;large packet:%d", r.large_message_id);
      large_id_ = r.large_message_id;
      large_end_ms_ = 0;
      // Suspends the pong check and the acknowledgement timeouts until HandleQueryAck sees the
      // answer with this id.
      large_active_ = true;
      if (channel_ != nullptr) channel_->SetSelectTimeout(kLargeSelectTimeoutMs);
      ProtoLog("P-reason-C;;;large_packet;;;begin");
    }
    if (r.reset && handler != nullptr) handler->OnStreamDropped();
    if (!r.packet) return;
    // A packet of another type closes the span before it is dispatched. For publish, publish,
    // query answer, both acknowledgements leave in one write before the answer is handled.
    span.Set(r.packet->type == kVmtpPublish || r.packet->type == kVmtpPubAck);
    Dispatch(*r.packet);
    // Must come after Dispatch, whose handlers read the packet's bytes.
    reader_.Recycle(std::move(*r.packet));
    if (state() != State::kConnected) return;  // a handler closed the link
  }
}

void CQxSocket::Dispatch(ReceivedPacket& p) {
  bool abandon;
  {
    std::lock_guard<os::Mutex> lock(state_mutex_);
    // Read under the lock in which SendDisconnect sets it. Once it is set, even a CONNACK or a
    // pong is dropped.
    abandon = abandon_;
    DecodeBody(p, cipher_);
  }
  if (abandon) {
    ProtoLog("P-reason-C;;;abandon data if sent disconnect");
    return;
  }
  switch (p.type) {
    case kVmtpConnAck:
      HandleConnAck(p);
      break;
    case kVmtpPublish:
    case kVmtpPubAck:
    case kVmtpQueryAck:
      // Notes traffic that arrives while a pong is awaited; CheckPong takes it as a sign of life.
      if (!pong_received_) data_since_ping_ = true;
      if (p.type == kVmtpPublish)
        HandlePublish(p);
      else if (p.type == kVmtpPubAck)
        HandlePubAck(p);
      else
        HandleQueryAck(p);
      break;
    case kVmtpPingResp:
      pong_received_ = true;
      // Zero marks the ping as answered, which lets SendPing send the next one at once.
      last_ping_ms_ = 0;
      break;
    case kVmtpDisconnect:
      HandleDisconnect(p);
      break;
    default:
      ProtoLog("P-code-C;;;unknown type;;;%d", p.type);
      break;
  }
}

void CQxSocket::HandleConnAck(const ReceivedPacket& p) {
  {
    std::lock_guard<os::Mutex> lock(state_mutex_);
    // Ends the CONNACK timing for a refusal as well, since CheckConnAck acts only in kConnectSent.
    state_ = kConnAckReceived;
  }
  const ConnAckBody body = DecodeConnAck(p.data(), p.length);
  const uint64_t now = Now();
  const uint64_t round_trip = now - connect_sent_ms_;
  if (body.status != 0) {
    Refusal refusal;
    int code;
    if (RefusalFor(body.status, &refusal)) {
      ProtoLog("P-reason-C;;;connectack;;;%s", refusal.log);
      code = refusal.code;
    } else {
      // Not in the table: reported the same way so the connect does not
      // wait for ever.
      ProtoLog("P-reason-C;;;connectack;;;unknown status:%d", body.status);
      // Status 12, for example, is reported as kConnackBase + 12.
      code = rc::kConnackBase + body.status;
    }
    if (TakePendingReport()) {
      ConnectCallback::Instance().OnResult(code, 0, static_cast<uint16_t>(round_trip),
                                           body.other_device.value_or(std::string()));
    }
    return;
  }
  // The handshake's round trip sets how long later pongs may take, in place of the initial value.
  pong_timeout_ms_ = PongTimeoutForRoundTrip(round_trip);
  ProtoLog("P-reason-C;;;connectack;;;b:%llu,e:%llu,%llu",
           static_cast<unsigned long long>(connect_sent_ms_), static_cast<unsigned long long>(now),
           static_cast<unsigned long long>(pong_timeout_ms_));
  if (body.user_id) {
    ProtoLog("P-reason-C;;;connectack;;;userid:%s", body.user_id->c_str());
    ConnectCallback::Instance().SetUserId(*body.user_id);
  } else {
    ProtoLog("P-reason-C;;;connectack;;;userid null");
  }
  session_tag_ = body.session_tag.value_or(std::string());
  if (channel_ != nullptr) {
    channel_->client()->SetConnectTime(static_cast<int64_t>(body.connect_time.value_or(0)));
  }
  if (body.cipher_flag == 1) {
    // Senders build packets with the same cipher under this lock, so none sees it half changed.
    std::lock_guard<os::Mutex> lock(state_mutex_);
    cipher_.Set(1, body.cipher_key.value_or(std::string()));
  }
  // Reported last, so a listener that acts on success already finds the user id, connect time and
  // cipher in place.
  if (TakePendingReport()) {
    ConnectCallback::Instance().OnResult(0, 0, static_cast<uint16_t>(round_trip),
                                         body.extra.value_or(std::string()));
  }
}

void CQxSocket::HandlePublish(const ReceivedPacket& p) {
  const PublishInBody b = DecodePublishIn(p.data(), p.length);
  const std::string topic = b.topic.value_or(std::string());
  const std::string target = b.target.value_or(std::string());
  ProtoLog("P-reason-C;;;publish;;;qos:%d,time:%u,method:%s,msgid:%d,target:%s,dup:%d", p.qos,
           b.time, topic.c_str(), b.message_id, target.c_str(), p.dup ? 1 : 0);
  // Comes before the checks below, so a publish with an empty payload or without a handler is
  // acknowledged too. At qos 0 no acknowledgement is sent.
  if (p.qos > 0 && !p.dup) SendPubAck(b.message_id);
  if (b.payload_len == 0 || channel_ == nullptr) return;
  IMessageHandler* handler = channel_->client()->hooks().messages;
  if (handler == nullptr) return;
  AckRecord ack;
  ack.message_id = b.message_id;
  ack.dup = p.dup;
  handler->OnPublish(topic, target, p.qos, b.payload, b.payload_len, ack);
}

void CQxSocket::HandlePubAck(const ReceivedPacket& p) {
  const PubAckInBody b = DecodePubAckIn(p.data(), p.length);
  ProtoLog("P-reason-C;;;publish_ack;;;msgid:%d,status:%d,time:%u,ms:%d", b.message_id, b.status,
           b.time, b.millis);
  // Without the dup flag this answers one of our own parked publishes. With it, no entry is looked
  // up and the record goes to the message handler instead.
  if (!p.dup) {
    CVmtpSendWaitting entry;
    if (!TakeWaiting(b.message_id, &entry)) {
      ProtoLog("P-reason-C;;;check_map;;;%d not in map", b.message_id);
      ProtoLog("P-reason-C;;;publish_ack;;;package null:%d", b.message_id);
      return;
    }
    // Passed on before OnResult, the last call made on the command before entry is destroyed.
    if (b.message_uid) entry.command->OnMessageUid(*b.message_uid);
    entry.command->OnResult(b.status, b.TimeText());
    return;
  }
  if (channel_ == nullptr) return;
  IMessageHandler* handler = channel_->client()->hooks().messages;
  if (handler == nullptr) return;
  AckRecord ack;
  ack.message_id = b.message_id;
  ack.millis = b.millis;
  ack.dup = true;
  ack.seconds = b.time;
  ack.message_uid = b.message_uid.value_or(std::string());
  // No message is delivered here: topic, target and payload are empty, and only the ack record
  // carries information.
  handler->OnPublish(std::string(), std::string(), p.qos, nullptr, 0, ack);
}

void CQxSocket::HandleQueryAck(const ReceivedPacket& p) {
  const QueryAckBody b = DecodeQueryAck(p.data(), p.length);
  ProtoLog("P-reason-C;;;queryack;;;msgid:%d,status:%d,time:%u", b.message_id, b.status, b.time);
  CVmtpSendWaitting entry;
  if (!TakeWaiting(b.message_id, &entry)) {
    // Typically a late answer whose command has already timed out. It is neither confirmed nor
    // delivered, but the large-packet check below still runs.
    ProtoLog("P-reason-C;;;queryack;;;package not found:%d", b.message_id);
  } else {
    if (p.qos > 0) SendQueryCon(b.message_id);
    // The payload goes first, so the command has its data when the result ends it.
    if (b.payload_len > 0) entry.command->OnAnswerPayload(b.payload, b.payload_len);
    entry.command->OnResult(b.status, b.TimeText());
  }
  // Compared by id alone, whether or not a command was still waiting. Otherwise an expired query
  // would leave large_active_ set, and the pong check and acknowledgement timeouts suspended.
  if (large_active_ && b.message_id == large_id_) {
    large_id_ = 0;
    large_end_ms_ = Now();
    large_active_ = false;
    if (channel_ != nullptr) channel_->SetSelectTimeout(kSelectTimeoutMs);
    ProtoLog("P-reason-C;;;large_packet;;;large message end");
  }
}

void CQxSocket::HandleDisconnect(const ReceivedPacket& p) {
  {
    std::lock_guard<os::Mutex> lock(state_mutex_);
    state_ = kNotConnected;
    // Drops a connect result that is still pending, so the closing of the link is not reported as
    // that connect's outcome.
    pending_report_ = false;
  }
  const DisconnectInBody b = DecodeDisconnectIn(p.data(), p.length);
  const std::string text = b.details.value_or(std::string());
  ProtoLog("P-code-C;;;recv_disconnect;;;%d,%s", b.reason, text.c_str());
  if (channel_ == nullptr) return;
  // Only these two reasons reach the client from here; others are just logged.
  if (b.reason == ToWire(DisconnectReason::kOtherSession))
    channel_->client()->ReportConnectionCode(rc::kKickedOtherSession, 0, text);
  if (b.reason == ToWire(DisconnectReason::kServerKick))
    channel_->client()->ReportConnectionCode(rc::kKickedByServer, 0, text);
}

void CQxSocket::OnEnd(int wsa_error) {
  bool abandon;
  {
    std::lock_guard<os::Mutex> lock(state_mutex_);
    // Commands still parked are not ended here; ScanWaiting ends them once it finds the link down.
    state_ = kNotConnected;
    abandon = abandon_;
  }
  ProtoLog("P-code-C;;;ondisconnect;;;%d", wsa_error);
  const int code = wsa_error == os::kWsaConnReset ? rc::kConnectionReset : rc::kSocketDisconnected;
  // After our own DISCONNECT the end is expected and reported by nobody.
  if (!abandon) {
    if (TakePendingReport()) {
      const int elapsed = static_cast<int>(static_cast<uint16_t>(Now() - connect_started_ms()));
      ConnectCallback::Instance().OnResult(code, wsa_error, elapsed, std::string());
    } else if (channel_ != nullptr && IsCurrentWinner(id())) {
      // Only the socket that is the current winner reports a lost connection, so one that has been
      // replaced ends silently.
      channel_->client()->ReportConnectionCode(code, wsa_error, std::string());
    }
  }
  ConnectionChannel* channel = channel_;
  if (channel != nullptr) channel->MarkDestroying();
}

}  // namespace VeskCloud
