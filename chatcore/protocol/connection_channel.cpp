#include "chatcore/protocol/connection_channel.h"
#include "chatcore/protocol/result_codes.h"

#include <algorithm>

#include "chatcore/platform/os_time.h"
#include "chatcore/protocol/connection_config.h"
#include "chatcore/protocol/engine_client.h"
#include "chatcore/protocol/protocol_log.h"
#include "chatcore/protocol/qx_socket.h"

namespace VeskCloud {
namespace {

// The process-wide channel lock and the current channel it guards.
os::Mutex& ChannelLock() {
  static os::Mutex lock;
  return lock;
}
ConnectionChannel* g_current = nullptr;

// Race generation and the winner's socket id.
os::Mutex& RaceLock() {
  static os::Mutex lock;
  return lock;
}
uint32_t g_generation = 0;
int g_winner_id = 0;

// Live worker threads, for shutdown and tests.
os::Mutex& WorkersLock() {
  static os::Mutex lock;
  return lock;
}
os::CondVar& WorkersGone() {
  static os::CondVar cv;
  return cv;
}
int g_workers = 0;

uint64_t Now() { return os::MonotonicMs(); }

}  // namespace

uint32_t CurrentRaceGeneration() {
  std::lock_guard<os::Mutex> lock(RaceLock());
  return g_generation;
}

bool IsCurrentWinner(int socket_id) {
  std::lock_guard<os::Mutex> lock(RaceLock());
  return g_winner_id != 0 && g_winner_id == socket_id;
}

ConnectionChannel::ConnectionChannel(CEngineClient* client, ChannelParams params)
    : client_(client), params_(std::move(params)), select_timeout_ms_(kSelectTimeoutMs) {
  created_s_ = os::WallSeconds();
}

ConnectionChannel::~ConnectionChannel() = default;

void ConnectionChannel::Create(CEngineClient* client, ChannelParams params) {
  Destroy(ToWire(DisconnectReason::kInternal));
  auto* channel = new ConnectionChannel(client, std::move(params));
  if (!channel->handler_.valid()) {
    delete channel;
    ConnectCallback::Instance().OnResult(rc::kSelectLoopFailed, 0, 0, std::string());
    return;
  }
  ProtoLog("P-reason-C;;;create;;;channel:%p", static_cast<void*>(channel));
  {
    std::lock_guard<os::Mutex> lock(WorkersLock());
    ++g_workers;
  }
  bool started;
  {
    std::lock_guard<os::Mutex> lock(ChannelLock());
    g_current = channel;
    started = channel->thread_.Start("vmtp-worker", [channel] { channel->Work(); });
    if (!started) g_current = nullptr;
  }
  if (!started) {
    {
      std::lock_guard<os::Mutex> wl(WorkersLock());
      --g_workers;
    }
    delete channel;
    ConnectCallback::Instance().OnResult(rc::kSelectLoopFailed, 0, 0, std::string());
  }
}

bool ConnectionChannel::Destroy(int reason) {
  ProtoLog("P-reason-C;;;destroy;;;type:%d", reason);
  int report = 0;
  bool existed = false;
  CEngineClient* client = nullptr;
  {
    std::lock_guard<os::Mutex> lock(ChannelLock());
    ConnectionChannel* c = g_current;
    if (c == nullptr) return false;
    existed = true;
    client = c->client_;
    if (!c->destroying()) {
      if (c->socket_ != nullptr) {
        report = c->socket_->SendDisconnect(reason);
      } else {
        // Still racing: end the race; its pending connect hears 30001.
        c->MarkDestroying();
        report = reason != ToWire(DisconnectReason::kInternal) ? rc::kChannelUnavailable : 0;
      }
    }
    if (report == 0 && c->socket_ != nullptr) {
      // DISCONNECT went out: a later end of this link is not news.
      std::lock_guard<os::Mutex> race(RaceLock());
      if (g_winner_id == c->socket_->id()) g_winner_id = 0;
    }
    if (report != 0 && c->socket_ != nullptr) {
      // Reported below, after the locks are released.
      c->socket_->ClearPendingReport();
    }
  }
  if (report != 0) {
    if (!ConnectCallback::Instance().idle()) {
      ConnectCallback::Instance().OnResult(report, 0, 0, std::string());
    } else if (client != nullptr) {
      client->ReportConnectionCode(report, 0, std::string());
    }
  }
  return existed;
}

template <class Send>
void ConnectionChannel::SendOnCurrent(const char* what, std::unique_ptr<ICallback> command,
                                      Send send) {
  SendOutcome out;
  CEngineClient* client = nullptr;
  {
    std::lock_guard<os::Mutex> lock(ChannelLock());
    ConnectionChannel* c = g_current;
    if (c == nullptr) {
      ProtoLog("P-reason-C;;;%s;;;channel destroyed", what);
      out.command_code = rc::kChannelUnavailable;
    } else {
      std::lock_guard<os::Mutex> own(c->mutex_);
      client = c->client_;
      if (c->destroying_) {
        ProtoLog("P-reason-C;;;%s;;;destroying", what);
        out.command_code = rc::kChannelUnavailable;
      } else if (c->socket_ == nullptr) {
        out.command_code = rc::kChannelUnavailable;
      } else {
        out = send(c->socket_, std::move(command));
        command = std::move(out.command);  // null when the waiting table took it
      }
    }
  }
  // Ended here, on the caller's thread, and freed on return.
  if (out.command_code >= 0 && command != nullptr)
    command->OnResult(out.command_code, std::string());
  if (out.report_code != 0 && client != nullptr) {
    client->ReportConnectionCode(out.report_code, 0, std::string());
  }
}

void ConnectionChannel::Publish(const std::string& topic, const std::string& target, int qos,
                                const uint8_t* payload, size_t len,
                                std::unique_ptr<ICallback> command) {
  SendOnCurrent("send_publish", std::move(command),
                [&](CQxSocket* socket, std::unique_ptr<ICallback> cmd) {
                  return socket->SendPublish(topic, target, qos, payload, len, std::move(cmd));
                });
}

void ConnectionChannel::Query(const std::string& topic, const std::string& target,
                              const uint8_t* payload, size_t len,
                              std::unique_ptr<ICallback> command) {
  SendOnCurrent("send_query", std::move(command),
                [&](CQxSocket* socket, std::unique_ptr<ICallback> cmd) {
                  return socket->SendQuery(topic, target, payload, len, std::move(cmd));
                });
}

void ConnectionChannel::NetworkChanged(int type) {
  std::lock_guard<os::Mutex> lock(ChannelLock());
  ConnectionChannel* c = g_current;
  if (c == nullptr) {
    ProtoLog("P-reason-C;;;env;;;channel destroyed");
  } else if (c->destroying()) {
    ProtoLog("P-reason-C;;;env;;;destroying");
  } else if (c->socket_ != nullptr) {
    ProtoLog("P-reason-C;;;env_changed;;;%d", type);
  }
}

bool ConnectionChannel::HasCurrent() {
  std::lock_guard<os::Mutex> lock(ChannelLock());
  return g_current != nullptr;
}

bool ConnectionChannel::WaitForWorkers(uint64_t timeout_ms) {
  std::unique_lock<os::Mutex> lock(WorkersLock());
  return WorkersGone().wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [] { return g_workers == 0; });
}

bool ConnectionChannel::ShutdownForExit(uint64_t timeout_ms) {
  Destroy(ToWire(DisconnectReason::kInternal));
  {
    // A channel that sent DISCONNECT would otherwise live on until the
    // server closes or the grace runs out, past the exit handlers.
    std::lock_guard<os::Mutex> lock(ChannelLock());
    if (g_current != nullptr) g_current->MarkDestroying();
  }
  return WaitForWorkers(timeout_ms);
}

void ConnectionChannel::MarkDestroying() {
  {
    std::lock_guard<os::Mutex> lock(mutex_);
    destroying_ = true;
  }
  handler_.Wake();
}

bool ConnectionChannel::destroying() const {
  std::lock_guard<os::Mutex> lock(mutex_);
  return destroying_;
}

// One race of the servers, cut into its steps. Worker thread only; lives
// for one call of Race().
class ConnectionChannel::RaceRun {
 public:
  // Opens a new race generation with no winner and makes one socket per
  // server; none is connecting yet.
  explicit RaceRun(ConnectionChannel* channel);

  // Starts the next server's connect when one is due: the first at once,
  // each later one an interval after the last, never more than
  // kMaxAttemptsInFlight open. A connect refused at once is a failed
  // attempt.
  void StartDueAttempt(uint64_t now);

  // Waits in the select loop until an attempt may have settled or the
  // next start is due; does not wait when one has already settled.
  void WaitForEvents(uint64_t now);

  // Fails the attempts that timed out, takes failed and connected ones off
  // the open list, and makes the first socket of this generation to connect
  // the winner, which is sent CONNECT.
  void SettleAttempts();

  // True once there is a winner or every attempt has failed.
  bool Decided() const { return winner_ != nullptr || (outstanding_ == 0 && open_.empty()); }

  // Closes and drops every socket but the winner; returns the winner or
  // nullptr.
  CQxSocket* DropLosers();

  // With no winner: reports the race's failure code to the connect that
  // waits for it, and the statistics record to the observer.
  void ReportFailure();

 private:
  void ReportAttempt(CQxSocket* s, bool ok, int error) const;

  ConnectionChannel* const channel_;
  IConnectionObserver* const observer_;
  const uint64_t interval_;
  const uint64_t attempt_timeout_;
  uint64_t start_ = 0;
  size_t next_ = 0;
  uint64_t last_start_ = 0;
  size_t outstanding_ = 0;
  int last_error_ = 0;
  CQxSocket* winner_ = nullptr;
  std::vector<CQxSocket*> open_;
};

ConnectionChannel::RaceRun::RaceRun(ConnectionChannel* channel)
    : channel_(channel),
      observer_(channel->client_->hooks().observer),
      interval_(ScaledMs(kAttemptIntervalMs)),
      attempt_timeout_(ScaledMs(kAttemptTimeoutMs)) {
  {
    std::lock_guard<os::Mutex> lock(RaceLock());
    channel_->generation_ = ++g_generation;
    g_winner_id = 0;
  }
  ProtoLog("P-reason-C;;;complexconnection;;;vecaddr size:%u,m_timeout:%d,m_interval:%d",
           static_cast<unsigned>(channel_->params_.servers.size()),
           static_cast<int>(attempt_timeout_), static_cast<int>(interval_));
  for (const ServerAddress& a : channel_->params_.servers) {
    channel_->sockets_.push_back(std::make_unique<CQxSocket>(channel_, a, channel_->generation_));
  }
  outstanding_ = channel_->sockets_.size();
  start_ = Now();
}

void ConnectionChannel::RaceRun::ReportAttempt(CQxSocket* s, bool ok, int error) const {
  if (observer_ == nullptr) return;
  ServerAddress a = s->address();
  if (!ok) a.attempt_error = error;
  observer_->OnConnectAttempt(a, ok);
}

void ConnectionChannel::RaceRun::StartDueAttempt(uint64_t now) {
  const auto& sockets = channel_->sockets_;
  if (next_ < sockets.size() && open_.size() < static_cast<size_t>(kMaxAttemptsInFlight) &&
      (next_ == 0 || now - last_start_ >= interval_)) {
    CQxSocket* s = sockets[next_++].get();
    last_start_ = now;
    const int err = s->Connect(s->address().host, s->address().port);
    if (err != 0) {
      ProtoLog("P-reason-C;;;sock_preconnect;;;failed");
      s->FailAttempt(err);
    } else {
      open_.push_back(s);
    }
    if (err != 0) {
      ReportAttempt(s, false, err);
      last_error_ = err;
      --outstanding_;
    }
  }
}

void ConnectionChannel::RaceRun::WaitForEvents(uint64_t now) {
  const size_t servers = channel_->sockets_.size();
  const bool settled = std::any_of(open_.begin(), open_.end(), [](CQxSocket* s) {
    return s->attempt() != CQxSocket::Attempt::kPending;
  });
  if (settled) {
    // Connected or failed at once: settle before waiting.
  } else if (winner_ == nullptr && !open_.empty()) {
    uint64_t wait = kRaceSelectMs;
    if (next_ < servers) {
      const uint64_t due = last_start_ + interval_;
      wait = std::min<uint64_t>(wait, due > now ? due - now : 0);
    }
    channel_->handler_.Select(static_cast<uint32_t>(wait));
  } else if (winner_ == nullptr && next_ < servers) {
    const uint64_t due = last_start_ + interval_;
    if (due > Now()) channel_->handler_.Select(static_cast<uint32_t>(due - Now()));
  }
}

void ConnectionChannel::RaceRun::SettleAttempts() {
  for (auto it = open_.begin(); it != open_.end();) {
    CQxSocket* s = *it;
    if (s->attempt() == CQxSocket::Attempt::kPending &&
        Now() - s->connect_started_ms() >= attempt_timeout_) {
      ProtoLog("P-reason-C;;;tcp_timeout;;;timeout");
      s->Close();
      s->FailAttempt(os::kWsaTimedOut);
    }
    if (s->attempt() == CQxSocket::Attempt::kFailed) {
      ReportAttempt(s, false, s->attempt_error());
      last_error_ = s->attempt_error();
      --outstanding_;
      it = open_.erase(it);
      continue;
    }
    if (s->attempt() == CQxSocket::Attempt::kConnected &&
        s->generation() == channel_->generation_) {
      ReportAttempt(s, true, 0);
      if (winner_ == nullptr) {
        ProtoLog("P-reason-C;;;onconnect;;;%d", s->id());
        {
          std::lock_guard<os::Mutex> lock(RaceLock());
          if (channel_->generation_ == g_generation) g_winner_id = s->id();
        }
        winner_ = s;
        s->SendConnect();
      } else {
        ProtoLog("P-reason-C;;;onconnect;;;connect sent");
      }
      it = open_.erase(it);
      continue;
    }
    ++it;
  }
}

CQxSocket* ConnectionChannel::RaceRun::DropLosers() {
  auto& sockets = channel_->sockets_;
  for (auto& s : sockets) {
    if (s.get() == winner_) continue;
    if (s->attempt() != CQxSocket::Attempt::kFailed && s->state() != TcpSocket::State::kIdle) {
      ReportAttempt(s.get(), false, 0);
    }
    s->Close();
  }
  sockets.erase(
      std::remove_if(sockets.begin(), sockets.end(),
                     [&](const std::unique_ptr<CQxSocket>& s) { return s.get() != winner_; }),
      sockets.end());
  ProtoLog("P-reason-C;;;complexconnection;;;retsocket:%d,totalcost:%d",
           winner_ != nullptr ? winner_->id() : -1, static_cast<int>(Now() - start_));
  return winner_;
}

void ConnectionChannel::RaceRun::ReportFailure() {
  int code = rc::kConnectFailed;
  if (last_error_ == os::kWsaNetDown || last_error_ == os::kWsaNetUnreachable)
    code = rc::kNetworkDown;
  if (last_error_ == os::kWsaConnRefused) code = rc::kConnectionRefused;
  if (observer_ != nullptr) {
    StatisticsRecord r;
    r.code = rc::kConnectFailed;
    r.detail = last_error_;
    r.category = "CON";
    r.event = "P-rttcp-E";
    observer_->OnStatistics(r);
  }
  ConnectCallback::Instance().OnResult(code, last_error_, static_cast<int>(Now() - start_),
                                       std::string());
}

CQxSocket* ConnectionChannel::Race() {
  RaceRun race(this);
  while (!destroying()) {
    const uint64_t now = Now();
    race.StartDueAttempt(now);
    race.WaitForEvents(now);
    race.SettleAttempts();
    if (race.Decided()) break;
  }
  // Everyone else loses: not chosen, closed and dropped.
  CQxSocket* winner = race.DropLosers();
  if (winner == nullptr && !destroying()) race.ReportFailure();
  return winner;
}

void ConnectionChannel::Work() {
  CQxSocket* winner = Race();
  if (winner == nullptr) {
    ProtoLog("P-reason-C;;;work;;;failed to create socket");
  } else {
    {
      std::lock_guard<os::Mutex> lock(ChannelLock());
      socket_ = winner;
    }
    ProtoLog("P-reason-C;;;work;;;begin");
    uint64_t last_ping = Now();
    while (!destroying()) {
      handler_.Select(select_timeout_ms_.load());
      const uint64_t now = Now();
      if (now - last_ping >= ScaledMs(kPingIntervalS * 1000)) {
        last_ping = now;
        winner->SendPing();
      }
      winner->CheckPong();
      winner->CheckConnAck();
      winner->ScanWaiting();
      winner->CheckDisconnectGrace();
    }
    ProtoLog("P-reason-C;;;work;;;end");
  }
  Teardown();
}

void ConnectionChannel::Teardown() {
  {
    std::lock_guard<os::Mutex> lock(ChannelLock());
    if (g_current == this) g_current = nullptr;
    socket_ = nullptr;
  }
  {
    std::lock_guard<os::Mutex> race(RaceLock());
    for (auto& s : sockets_) {
      if (g_winner_id == s->id()) g_winner_id = 0;
    }
  }
  for (auto& s : sockets_) s->Close();
  sockets_.clear();  // outstanding requests get rc::kResponseTimeout here
  delete this;       // the thread object detaches itself
  std::lock_guard<os::Mutex> lock(WorkersLock());
  --g_workers;
  WorkersGone().notify_all();
}

}  // namespace VeskCloud
