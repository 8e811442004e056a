/*
 * Takes a token through navigation and the engine connect, and keeps trying after failures.
 * connect() navigates and doConnect() hands the engine the servers; the answer comes back through
 * raise() into handleEvent(), where mapCode() gives the next status, followed by a re-navigation,
 * the reconnect timer or nothing. The timer, a returning network and the return to the foreground
 * meet in tryReconnect(), which joins the same path. An empty token means there is nothing to
 * reconnect for until the next connect(). setModules() has to come first, since the module list is
 * read without a lock.
 */
#include "chatcore/api/connectivity_module.h"

#include <algorithm>
#include <memory>

#include "chatcore/api/api_constants.h"
#include "chatcore/platform/log.h"
#include "chatcore/protocol/connection_config.h"
#include "chatcore/protocol/result_codes.h"

namespace VeskIM {

namespace rc = VeskCloud::rc;

namespace {

constexpr const char* kTag = "ConnectivityModule";

// Carries one report through the platform's event runner into handleEvent(). It owns its text but
// only borrows the module, which must still exist when run() is called.
class ConnectionEvent final : public MainLoopRunnable {
 public:
  ConnectionEvent(ConnectivityModule* module, int32_t kind, int32_t code, std::string text)
      : module_(module), kind_(kind), code_(code), text_(std::move(text)) {}
  void run() override { module_->handleEvent(kind_, code_, text_); }

 private:
  ConnectivityModule* module_;
  int32_t kind_;
  int32_t code_;
  std::string text_;
};

// Both ends are excluded: kConnackBase + 1 and kConnackBase + 999 are refusals, kConnackBase and
// kConnackBase + 1000 are not.
bool IsRefusal(int code) { return code > rc::kConnackBase && code < rc::kConnackBase + 1000; }

void ReconnectThunk(void* module) { static_cast<ConnectivityModule*>(module)->tryReconnect(); }

// Only repeats the platform call, so it is registered with a null argument and does not depend on
// the module.
void BackgroundSecondThunk(void*) { GetPlatform().onEnterBackground(); }

}  // namespace

// Starts at 11 with an empty token, so a tryReconnect() before the first connect() finds nothing
// to do.
ConnectivityModule::ConnectivityModule(IConnectPort* port, TimerQueue* timers)
    : port_(port), timers_(timers), status_(kStatusDisconnected) {}

ConnectivityModule::~ConnectivityModule() {
  // The reconnect timer and the first background timer carry this module as a raw pointer, so they
  // are cancelled before its members go away.
  cancelReconnectTimer();
  timers_->CancelTimer(background_timer_);
}

void ConnectivityModule::setModules(std::vector<IModule*> modules) {
  modules_ = std::move(modules);
}

void ConnectivityModule::init(const std::string& appKey) {
  {
    std::lock_guard<std::recursive_mutex> lock(state_mu_);
    app_key_ = appKey;
  }
  GetPlatform().addNetworkListener(this);
  GetPlatform().addApplicationListener(this);
}

// An id stored here wins over the navigation's, which doConnect() takes only while this one is
// empty.
void ConnectivityModule::setCurrentUserId(const std::string& userId) {
  std::lock_guard<std::recursive_mutex> lock(state_mu_);
  user_id_ = userId;
}

std::string ConnectivityModule::token() const {
  std::lock_guard<std::recursive_mutex> lock(state_mu_);
  return token_;
}

std::vector<VeskCloud::ServerAddress> ConnectivityModule::servers() const {
  std::lock_guard<std::recursive_mutex> lock(state_mu_);
  return servers_;
}

int32_t ConnectivityModule::reconnectTimerId() const {
  std::lock_guard<std::recursive_mutex> lock(state_mu_);
  return reconnect_timer_;
}

void ConnectivityModule::addStatusListener(ConnectionStatusListener* listener) {
  if (listener == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(listeners_mu_);
  // Duplicates are kept: a listener added twice is called twice per report, and
  // removeStatusListener() marks both entries.
  listeners_.push_back({listener, false});
}

void ConnectivityModule::removeStatusListener(ConnectionStatusListener* listener) {
  std::lock_guard<std::recursive_mutex> lock(listeners_mu_);
  // Marked instead of erased, because the caller may be a listener inside notify()'s walk, where
  // an erase would shift the indexes. A later notify() drops the entry. A removal from another
  // thread waits for a running walk to end, since the walk holds the same mutex.
  for (Entry& e : listeners_)
    if (e.listener == listener) e.removed = true;
}

// ---- Requests from the exports ---------------------------------------

void ConnectivityModule::connect(const std::string& token, const std::string& userId) {
  // Reset before the token is looked at, so even a call with an empty or unchanged token clears
  // the flag for the next attempt.
  last_refused_ = false;
  if (token.empty()) {
    Log(kLogError, kTag, "token empty");
    return;
  }
  Log(kLogDebug, kTag, "connect requested, user(%s)", userId.c_str());
  bool same = false;
  uint64_t generation = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(state_mu_);
    // disconnect(), a bad token and a block clear token_, so the same string counts as new after
    // them and starts a full sequence. Otherwise a repeated token only gets the current status
    // reported.
    same = token == token_;
    if (!same) {
      // The old token's servers have to go: doConnect() takes the navigation's list only when this
      // one is empty.
      servers_.clear();
      token_ = token;
      generation = ++generation_;
      endStreak();
      // Leaves a sticky status (6, 12, 31004) before navigating, so a
      // navigation failure goes through the code map and a reconnect.
      status_ = kStatusConnecting;
    }
  }
  if (same) {
    raise(kEventStatusChanged, status_.load(), std::string());
    Log(kLogWarning, kTag, "do not reconnect,SDK will do it");
    return;
  }
  // An empty user id leaves the stored one in place.
  if (!userId.empty()) port_->SetCurrentUser(userId);
  // Status 10 is stored by now but not reported; that happens once the navigation has succeeded. A
  // failed navigation therefore reports its own status without a 10 before it.
  navigateAndConnect(token, false, generation);
}

void ConnectivityModule::disconnect() {
  Log(kLogDebug, kTag, "do disconnect");
  {
    std::lock_guard<std::recursive_mutex> lock(state_mu_);
    ++generation_;
    // Set before the engine is told to disconnect. A late result or a closing socket then meets a
    // sticky status in handleEvent() and can neither change it nor start a reconnect.
    status_ = kStatusSignedOut;
    token_.clear();
    endStreak();
  }
  cancelReconnectTimer();
  raise(kEventStatusChanged, kStatusSignedOut, std::string());
  if (port_->HasEngineClient())
    port_->Disconnect(VeskCloud::ToWire(VeskCloud::DisconnectReason::kByUser));
  else
    Log(kLogError, kTag, "P-reason-C;;;disconnect;;;client uninitialized");
  for (IModule* m : modules_) m->onSignedOut();
}

void ConnectivityModule::endStreak() {
  renavigated_ = false;
  periods_since_renavigation_ = 0;
}

// ---- Navigation and connect ------------------------------------------

void ConnectivityModule::navigateAndConnect(const std::string& token, bool renavigate,
                                            uint64_t generation) {
  // Blocks with state_mu_ free, so disconnect() or another connect() can get in. The generation is
  // compared before the code is looked at, because an outdated attempt's failure must not change
  // the newer one's status.
  const int code = port_->Navigate(token, renavigate);
  {
    std::lock_guard<std::recursive_mutex> lock(state_mu_);
    if (generation != generation_) return;  // signed out or a new token meanwhile
  }
  if (code != rc::kOk) {
    Log(kLogError, kTag, "failed to get navi:%d", code);
    // Takes the same route as a broken connection: kBadCredentials ends in 31004 with the token
    // cleared, kNaviConnect in 11 with the reconnect timer started.
    onConnectionCode(code, 0, std::string());
    return;
  }
  port_->ApplyDeviceInfo();
  {
    std::lock_guard<std::recursive_mutex> lock(state_mu_);
    if (generation != generation_) return;
    status_ = kStatusConnecting;
  }
  raise(kEventStatusChanged, kStatusConnecting, std::string());
  doConnect(false, generation);
}

void ConnectivityModule::doConnect(bool refused, uint64_t generation) {
  Log(kLogDebug, kTag, "do connect");
  const VeskCloud::NaviRecord navi = port_->NaviResult();
  // Read before the generation check: a disconnect after the check bumps
  // the engine's count past this value, and the engine drops the connect.
  const uint64_t epoch = port_->ConnectEpoch();
  bool user_from_navi = false;
  std::string token, user;
  std::vector<VeskCloud::ServerAddress> servers;
  {
    std::lock_guard<std::recursive_mutex> lock(state_mu_);
    if (generation != generation_) return;
    if (user_id_.empty() && !navi.user_id.empty()) {
      user_id_ = navi.user_id;
      user_from_navi = true;
    }
    // Filled only when empty, which keeps the order built up by moveHeadServerToEnd(). A redirect
    // or refusal empties the list in mapCode(), so a re-navigation's servers are taken up here.
    if (servers_.empty()) servers_ = navi.servers;
    token = token_;
    user = user_id_;
    servers = servers_;
  }
  if (user_from_navi) port_->SetCurrentUser(user);
  port_->ApplyEnvironment(navi.type_flag);
  if (!port_->HasEngineClient()) {
    // Reported as if the engine had answered, so handleEvent() moves the status on and can start
    // the timer. A silent return would leave it at 10, where reconnectWanted() is false.
    onConnectResult(rc::kNotInitialized, std::string());
    return;
  }
  if (token.empty() || user.size() > kMaxUserIdChars || servers.empty()) {
    onConnectResult(rc::kInvalidArgument, std::string());
    return;
  }
  port_->Connect(token, servers, user, navi.open_flag, refused, epoch);
}

void ConnectivityModule::tryReconnect() {
  // With no server known from any navigation, the attempt navigates first.
  const bool navi_known = !port_->NaviResult().servers.empty();
  uint64_t generation;
  bool navigate;
  std::string token;
  {
    std::lock_guard<std::recursive_mutex> lock(state_mu_);
    // The check and the change to 10 share one lock. When two callers arrive together, the second
    // finds 10 and leaves, so one loss does not start two attempts.
    if (!reconnectWanted()) return;
    status_ = kStatusConnecting;
    generation = generation_;
    // Counts attempts and not time: one started by the network or the foreground adds one just as
    // the timer's does.
    ++periods_since_renavigation_;
    // After a refusal servers_ is empty, but the last navigation's list may still serve; the
    // attempt then connects without navigating.
    navigate = servers_.empty() && !navi_known;
    token = token_;
  }
  if (navigate)
    navigateAndConnect(token, false, generation);
  else
    doConnect(last_refused_.load(), generation);
}

// ---- Engine reports ---------------------------------------------------

void ConnectivityModule::onConnectResult(int code, const std::string& text) {
  // Stays set through later results, a success included, until connect() resets it; tryReconnect()
  // passes it to the engine.
  if (IsRefusal(code)) last_refused_ = true;
  raise(kEventConnectCompleted, code, text);
}

void ConnectivityModule::onConnectionCode(int code, int detail, const std::string& text) {
  Log(kLogError, kTag, "error status:%d,%d", code, detail);
  raise(kEventConnectionException, code, text);
}

void ConnectivityModule::onNetworkChanged(bool available) {
  cancelReconnectTimer();
  raise(kEventNetworkChanged, available ? 1 : 0, std::string());
}

void ConnectivityModule::onConnectAttempt(const VeskCloud::ServerAddress& server, bool success) {
  Log(kLogError, kTag, "connect result:%d,%d,%s:%d", success ? 1 : 0, server.attempt_error,
      server.host.c_str(), server.port);
  std::lock_guard<std::recursive_mutex> lock(state_mu_);
  if (success) {
    current_host_ = server.host;
    current_port_ = server.port;
  } else {
    moveHeadServerToEnd(server.host, server.port);
  }
}

void ConnectivityModule::moveHeadServerToEnd(const std::string& host, uint16_t port) {
  // Moves a server only while it is at the head. With {A, B, C} a failure of A gives {B, C, A}; a
  // second report about A changes nothing, so B keeps its turn.
  if (servers_.size() < 2) return;
  if (servers_.front().host != host || servers_.front().port != port) return;
  std::rotate(servers_.begin(), servers_.begin() + 1, servers_.end());
}

void ConnectivityModule::onEnterBackground() {
  cancelReconnectTimer();
  {
    std::lock_guard<std::recursive_mutex> lock(state_mu_);
    background_ = true;
  }
  timers_->CancelTimer(background_timer_);
  background_timer_ = timers_->AddTimer(
      VeskCloud::ScaledMs(kBackgroundFirstMs),
      [](void* self) {
        auto* m = static_cast<ConnectivityModule*>(self);
        // Both steps keep their id in background_timer_, so onEnterForeground() cancels whichever
        // is pending. The platform is told at once and again after the two delays together.
        m->background_timer_ = m->timers_->AddTimer(VeskCloud::ScaledMs(kBackgroundSecondMs),
                                                    BackgroundSecondThunk, nullptr);
      },
      this);
  GetPlatform().onEnterBackground();
}

void ConnectivityModule::onEnterForeground() {
  cancelReconnectTimer();
  timers_->CancelTimer(background_timer_);
  {
    std::lock_guard<std::recursive_mutex> lock(state_mu_);
    // Has to be false before tryReconnect(), because reconnectWanted() refuses while it is set.
    background_ = false;
  }
  GetPlatform().onEnterForeground();
  tryReconnect();
}

// ---- Events -------------------------------------------------------------

void ConnectivityModule::raise(int32_t kind, int32_t code, const std::string& text) {
  GetPlatform().runEvent(std::make_unique<ConnectionEvent>(this, kind, code, text));
}

// Does more than look up a status: a redirect or refusal empties the server list and a reset moves
// the current server to the end. handleEvent() calls it with state_mu_ held, so the locks taken
// here need the mutex to be recursive.
int32_t ConnectivityModule::mapCode(int code) {
  Log(kLogError, kTag, "exception status:%d", code);
  switch (code) {
    case rc::kNetworkUnavailable:
      return kStatusNetworkUnavailable;
    case rc::kSocketDisconnected: {
      // A socket loss must not hide an earlier reason. handleEvent() already holds back 6, 12 and
      // 31004, so this matters for 13: after a kick by the server the closing socket leaves 13 and
      // not 11.
      const int32_t s = status_.load();
      if (s == kStatusSignedInElsewhere || s == kStatusSignedOut || s == kStatusBlocked ||
          s == kStatusTokenIncorrect)
        return s;
      return kStatusDisconnected;
    }
    case rc::kConnectPending:
      return kStatusConnectPending;
    case rc::kSelectLoopFailed:
      return kStatusNoResources;
    case rc::kVersionIncorrect:
    case rc::kIdReject:
    case rc::kServerUnavailable:
    case rc::kNotAuthorized:
    case rc::kPackageNameInvalid:
    case rc::kAppBlocked:
      return kStatusRefused;
    case rc::kBadCredentials:
      return kStatusTokenIncorrect;
    case rc::kRedirect:
    case rc::kConnectionRefused: {
      std::lock_guard<std::recursive_mutex> lock(state_mu_);
      servers_.clear();
      return kStatusRenavigate;
    }
    case rc::kUserBlocked:
    case rc::kKickedByServer:
      return kStatusBlocked;
    case rc::kKickedOtherSession:
      return kStatusSignedInElsewhere;
    case rc::kConnectionReset: {
      std::lock_guard<std::recursive_mutex> lock(state_mu_);
      moveHeadServerToEnd(current_host_, current_port_);
      return kStatusDisconnected;
    }
    default:
      return kStatusDisconnected;
  }
}

void ConnectivityModule::handleEvent(int32_t kind, int32_t code, const std::string& text) {
  Log(kLogDebug, kTag, "handle event %d", kind);
  switch (kind) {
    case kEventStatusChanged:
      notify(status_.load(), std::string());
      return;
    case kEventNetworkChanged: {
      Log(kLogDebug, kTag, "network changed(%d)", code);
      cancelReconnectTimer();
      {
        std::lock_guard<std::recursive_mutex> lock(state_mu_);
        // At 10 the running attempt's own result decides, and at 6 and 12 no connection is wanted.
        // Status 0 is not exempt: a network change takes it to 11, and with a network at hand an
        // attempt follows at once.
        const int32_t now = status_.load();
        if (now == kStatusSignedInElsewhere || now == kStatusConnecting || now == kStatusSignedOut)
          return;
        status_ = kStatusDisconnected;
      }
      notify(kStatusDisconnected, std::string());
      if (code != 0) tryReconnect();
      return;
    }
    case kEventConnectCompleted:
    case kEventConnectionException: {
      int32_t prior;
      int32_t next;
      bool renavigate = false;
      uint64_t generation = 0;
      std::string token;
      {
        std::lock_guard<std::recursive_mutex> lock(state_mu_);
        prior = status_.load();
        // No result or exception moves these, not even a late success. The status is still
        // reported again, and the reconnect timer is cancelled.
        const bool sticky = prior == kStatusSignedInElsewhere || prior == kStatusSignedOut ||
                            prior == kStatusTokenIncorrect;
        next = prior;
        if (!sticky) {
          // Only a completed connect can give 0; kOk arriving as an exception falls to mapCode()'s
          // default, 11.
          next =
              code == rc::kOk && kind == kEventConnectCompleted ? kStatusConnected : mapCode(code);
          if (next == kStatusConnected) endStreak();
          if (next == kStatusRenavigate) {
            // One re-navigation per streak, then one per kRenavigatePeriods:
            // a refusing server must not be asked for again and again.
            if (!renavigated_ || periods_since_renavigation_ >= kRenavigatePeriods) {
              renavigated_ = true;
              periods_since_renavigation_ = 0;
              renavigate = true;
              generation = generation_;
              token = token_;
            } else {
              next = kStatusDisconnected;
            }
          }
          status_ = next;
          // Without a token no reconnect is tried, and the same token may be given to connect()
          // again. Status 6 clears it only when it comes as an exception; after a connect result
          // the token stays, and a connect() with it just reports 6.
          const bool clears =
              next == kStatusTokenIncorrect || next == kStatusBlocked ||
              (kind == kEventConnectionException && next == kStatusSignedInElsewhere);
          if (clears) token_.clear();
        }
      }
      if (kind == kEventConnectCompleted)
        Log(kLogDebug, kTag, "connect completed, previous status is %d, and cur status is %d",
            prior, next);
      else
        Log(kLogDebug, kTag, "connection execption, previous status is %d, and cur status is %d",
            prior, next);
      if (renavigate) {
        // Nothing is reported: the re-navigation's own attempt decides.
        cancelReconnectTimer();
        navigateAndConnect(token, true, generation);
        return;
      }
      if (reconnectWanted())
        startReconnectTimer();
      else
        cancelReconnectTimer();
      notify(status_.load(), text);
      return;
    }
    default:
      return;
  }
}

// Statuses not listed are retried, among them 1 (no network), 9 (refused) and 11.
bool ConnectivityModule::reconnectWanted() const {
  const int32_t s = status_.load();
  {
    std::lock_guard<std::recursive_mutex> lock(state_mu_);
    if (token_.empty() || background_) return false;
  }
  switch (s) {
    case kStatusSignedInElsewhere:
    case kStatusConnecting:
    case kStatusSignedOut:
    case kStatusTokenIncorrect:
    case kStatusConnected:
    case kStatusBlocked:
    case kStatusNoResources:
    case kStatusLoginOtherDevice:
      return false;
    default:
      return true;
  }
}

void ConnectivityModule::startReconnectTimer() {
  // The earlier timer goes first, so failures in a row leave one pending attempt and not several.
  cancelReconnectTimer();
  const int32_t id =
      timers_->AddTimer(VeskCloud::ScaledMs(kReconnectDelayMs), ReconnectThunk, this);
  std::lock_guard<std::recursive_mutex> lock(state_mu_);
  reconnect_timer_ = id;
}

void ConnectivityModule::cancelReconnectTimer() {
  int32_t id;
  {
    std::lock_guard<std::recursive_mutex> lock(state_mu_);
    id = reconnect_timer_;
    reconnect_timer_ = -1;
  }
  timers_->CancelTimer(id);
}

void ConnectivityModule::notify(int32_t status, const std::string& text) {
  // Modules hear before the listeners and learn only connected or not; status 10 counts as not
  // connected.
  for (IModule* m : modules_) {
    if (status == kStatusConnected)
      m->onConnected();
    else
      m->onNotConnected();
  }
  std::lock_guard<std::recursive_mutex> lock(listeners_mu_);
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                  [](const Entry& e) { return e.removed; }),
                   listeners_.end());
  // A listener may add another during the walk; index, not iterators.
  for (size_t i = 0; i < listeners_.size(); ++i)
    if (!listeners_[i].removed) listeners_[i].listener->onStatus(status, text);
}

}  // namespace VeskIM
