/*
 * Drives one connection attempt at a time from request to result, and keeps the client state that
 * outlives it. Connect claims the shared ConnectCallback and creates the channel; OnResult later
 * checks the outcome, opens the user's store, starts sync and frees the slot. The result goes to
 * the caller's function if one is still registered, otherwise to the status hook through
 * ReportConnectionCode. Disconnect raises an epoch counter, so a Connect carrying an older epoch
 * gives up instead of reviving the connection.
 */
#include "chatcore/protocol/engine_client.h"
#include "chatcore/protocol/result_codes.h"

#include "chatcore/platform/os_file.h"
#include "chatcore/protocol/connection_channel.h"
#include "chatcore/protocol/protocol_log.h"

namespace VeskCloud {

namespace {
// Exclusive limit on the folder string: 511 bytes pass, 512 are refused.
constexpr size_t kMaxStorePath = 512;
}

// ---- ConnectCallback ------------------------------------------------------

ConnectCallback& ConnectCallback::Instance() {
  // One instance serves the whole process, so a pending attempt by one client also blocks Connect
  // on any other.
  static ConnectCallback instance;
  return instance;
}

// Test and claim happen under one lock, so of two racing callers just one gets true. A refused
// call leaves the running attempt's client, function and context untouched.
bool ConnectCallback::Begin(CEngineClient* client, ConnectResultFn fn, void* context) {
  std::lock_guard<os::RecursiveMutex> lock(mutex_);
  if (!idle_) return false;
  idle_ = false;
  client_ = client;
  fn_ = fn;
  context_ = context;
  return true;
}

// Frees the slot and returns whether it was already free. The client pointer and user id stay as
// they were.
bool ConnectCallback::Reset() {
  std::lock_guard<os::RecursiveMutex> lock(mutex_);
  const bool was = idle_;
  idle_ = true;
  fn_ = nullptr;
  context_ = nullptr;
  return was;
}

// Drops the function but keeps the slot's state, so an attempt still running continues to block
// new ones and its result goes to the status hook.
void ConnectCallback::ForgetCallback() {
  std::lock_guard<os::RecursiveMutex> lock(mutex_);
  fn_ = nullptr;
  context_ = nullptr;
}

bool ConnectCallback::idle() const {
  std::lock_guard<os::RecursiveMutex> lock(mutex_);
  return idle_;
}

void ConnectCallback::SetUserId(const std::string& user_id) {
  std::lock_guard<os::RecursiveMutex> lock(mutex_);
  user_id_ = user_id;
}

std::string ConnectCallback::user_id() const {
  std::lock_guard<os::RecursiveMutex> lock(mutex_);
  return user_id_;
}

void ConnectCallback::OnResult(int code, int detail, int elapsed_ms, const std::string& extra) {
  // Copies are taken so that the store and session hooks below run without this mutex held.
  CEngineClient* client;
  std::string user_id;
  {
    std::lock_guard<os::RecursiveMutex> lock(mutex_);
    client = client_;
    user_id = user_id_;
  }
  if (code == 0) {
    // A zero code alone is not success: with no user id it becomes kBadCredentials, and a store
    // that won't open makes it kStoreOpenFailed. Either way the channel is then destroyed and
    // connected becomes false.
    if (user_id.empty()) {
      code = rc::kBadCredentials;
    } else if (client != nullptr && !client->OpenUserStore(user_id)) {
      code = rc::kStoreOpenFailed;
    }
  }
  if (client != nullptr) {
    ISessionStarter* session = client->hooks().session;
    if (code == 0) {
      if (session != nullptr && client->account_pull()) session->PullPublicAccounts();
      if (session != nullptr) session->StartSync(1);
    } else {
      ConnectionChannel::Destroy(ToWire(DisconnectReason::kInternal));
    }
    // Set before the callback runs, so a function that asks connected() sees this result.
    client->SetConnected(code == 0);
  }
  std::lock_guard<os::RecursiveMutex> lock(mutex_);
  idle_ = true;
  if (fn_ != nullptr) {
    // Copied and cleared before the call, because the recursive mutex lets fn begin a new attempt
    // on this thread, and clearing afterwards would wipe the new function.
    ConnectResultFn fn = fn_;
    void* context = context_;
    fn_ = nullptr;
    context_ = nullptr;
    fn(code, user_id.c_str(), detail, elapsed_ms, extra.c_str(), context);
  } else if (client != nullptr) {
    client->ReportConnectionCode(code, detail, extra);
  }
  user_id_.clear();
}

// ---- CEngineClient --------------------------------------------------------

void CEngineClient::Init(const std::string& app_key, const std::string& app_name,
                         const std::string& device_id, const std::string& local_path) {
  app_key_ = app_key;
  app_name_ = app_name;
  SetDeviceId(device_id);
  local_path_ = local_path;
  // Either slash style counts as a trailing separator. An empty path stays empty, which makes the
  // store folder relative.
  if (!local_path_.empty() && local_path_.back() != '/' && local_path_.back() != '\\') {
    local_path_.push_back(os::kPathSeparator);
  }
}

// Stored without a lock, so set the hooks before other threads use the client.
void CEngineClient::SetHooks(const EngineHooks& hooks) { hooks_ = hooks; }

void CEngineClient::SetDeviceInfo(const std::string& device_info) {
  std::lock_guard<os::Mutex> lock(fields_mutex_);
  device_info_ = device_info;
}

void CEngineClient::SetEnvironmentFlag(bool alt) {
  std::lock_guard<os::Mutex> lock(fields_mutex_);
  env_flag_ = alt;
}

std::string CEngineClient::token() const {
  std::lock_guard<os::Mutex> lock(fields_mutex_);
  return token_;
}
std::string CEngineClient::device_id() const {
  std::lock_guard<os::Mutex> lock(fields_mutex_);
  return device_id_;
}
void CEngineClient::SetDeviceId(const std::string& device_id) {
  std::lock_guard<os::Mutex> lock(fields_mutex_);
  device_id_ = device_id;
}
std::string CEngineClient::device_info() const {
  std::lock_guard<os::Mutex> lock(fields_mutex_);
  return device_info_;
}
bool CEngineClient::environment_flag() const {
  std::lock_guard<os::Mutex> lock(fields_mutex_);
  return env_flag_;
}
bool CEngineClient::account_pull() const {
  std::lock_guard<os::Mutex> lock(fields_mutex_);
  return account_pull_;
}
std::string CEngineClient::current_user_id() const {
  std::lock_guard<os::Mutex> lock(fields_mutex_);
  return current_user_id_;
}

bool CEngineClient::connected() const {
  std::lock_guard<os::Mutex> lock(connected_mutex_);
  return connected_;
}
void CEngineClient::SetConnected(bool connected) {
  std::lock_guard<os::Mutex> lock(connected_mutex_);
  connected_ = connected;
}
int64_t CEngineClient::connect_time() const {
  std::lock_guard<os::Mutex> lock(time_mutex_);
  return connect_time_;
}
void CEngineClient::SetConnectTime(int64_t ms) {
  std::lock_guard<os::Mutex> lock(time_mutex_);
  connect_time_ = ms;
}
int64_t CEngineClient::clock_offset() const {
  std::lock_guard<os::Mutex> lock(time_mutex_);
  return clock_offset_;
}
void CEngineClient::SetClockOffset(int64_t ms) {
  std::lock_guard<os::Mutex> lock(time_mutex_);
  clock_offset_ = ms;
}
int64_t CEngineClient::last_sync() const {
  std::lock_guard<os::Mutex> lock(sync_mutex_);
  return last_sync_;
}
void CEngineClient::SetLastSync(int64_t ms) {
  std::lock_guard<os::Mutex> lock(sync_mutex_);
  last_sync_ = ms;
}

// With local path "/data/", app key "k1" and user "u7", the folder on a '/' platform is
// "/data/k1/u7/". A missing store hook counts as success.
bool CEngineClient::OpenUserStore(const std::string& user_id) {
  // Folder: local path, app key, user id. The separator is this platform's.
  const std::string folder =
      local_path_ + app_key_ + os::kPathSeparator + user_id + os::kPathSeparator;
  if (folder.size() >= kMaxStorePath) {
    ProtoLog("P-reason-C;;;check_userid;;;failed to create:%s", folder.c_str());
    return false;
  }
  ProtoLog("P-reason-C;;;check_userid;;;db_path:%s", folder.c_str());
  if (os::MakeDirs(folder) != 0) {
    ProtoLog("P-reason-C;;;check_userid;;;failed to create:%s", folder.c_str());
    return false;
  }
  {
    // The current user id changes before the store opens, so it keeps the new value even if Open
    // fails.
    std::lock_guard<os::Mutex> lock(fields_mutex_);
    current_user_id_ = user_id;
  }
  return hooks_.store == nullptr || hooks_.store->Open(user_id, folder);
}

void CEngineClient::Connect(const std::string& token, const std::vector<ServerAddress>& servers,
                            const std::string& user_id_hint, ConnectResultFn fn, void* context,
                            bool account_pull, bool clean, std::uint64_t epoch) {
  // If the caller read epoch 4 and a Disconnect has since made it 5, the request is dropped
  // silently and fn is not called.
  if (epoch != disconnect_epoch()) return;
  ConnectCallback& state = ConnectCallback::Instance();
  if (!state.idle()) {
    if (fn != nullptr) fn(rc::kConnectPending, "", 0, 0, "", context);
    return;
  }
  {
    std::lock_guard<os::Mutex> lock(fields_mutex_);
    account_pull_ = account_pull;
    token_ = token;
  }
  if (!user_id_hint.empty()) {
    // The result is ignored here because OnResult opens the store again for the confirmed user id,
    // and that result decides the outcome.
    OpenUserStore(user_id_hint);
  } else if (hooks_.store != nullptr) {
    hooks_.store->Close();
  }
  if (hooks_.session != nullptr) hooks_.session->ClearSyncComplete();
  // The lock is held until the channel is created. A Disconnect therefore either raises the epoch
  // first and stops this attempt, or waits and then destroys the new channel.
  std::lock_guard<os::Mutex> epoch_lock(epoch_mutex_);
  if (epoch != disconnect_epoch_) return;
  if (!state.Begin(this, fn, context)) {
    // Lost a race with another Connect between the check and here.
    if (fn != nullptr) fn(rc::kConnectPending, "", 0, 0, "", context);
    return;
  }
  ChannelParams p;
  p.will_topic = app_name_;
  p.client_id = device_id();
  p.app_key = app_key_;
  p.token = token;
  p.servers = servers;
  p.clean = clean;
  p.alt_scramble = environment_flag();
  p.device_info = device_info();
  ConnectionChannel::Create(this, std::move(p));
}

std::uint64_t CEngineClient::disconnect_epoch() const {
  std::lock_guard<os::Mutex> lock(epoch_mutex_);
  return disconnect_epoch_;
}

void CEngineClient::Disconnect(int reason) {
  {
    // The epoch must rise before Destroy; otherwise a Connect could pass its check afterwards and
    // create a channel that nothing tears down.
    std::lock_guard<os::Mutex> lock(epoch_mutex_);
    ++disconnect_epoch_;
  }
  const bool destroyed = ConnectionChannel::Destroy(reason);
  ConnectCallback& state = ConnectCallback::Instance();
  if (destroyed) {
    state.Reset();
  } else {
    state.ForgetCallback();  // nothing destroyed: the idle value stays
  }
  SetConnected(false);
  SetLastSync(0);
  if (hooks_.session != nullptr) hooks_.session->ClearJoinedChatrooms();
}

void CEngineClient::ReportConnectionCode(int code, int detail, const std::string& text) {
  // Any nonzero code marks the client offline and zeroes the last sync time, but only the five
  // codes below also clear the joined chatrooms.
  if (code != 0) {
    SetConnected(false);
    SetLastSync(0);
  }
  if (code == rc::kNetworkUnavailable || code == rc::kSocketDisconnected ||
      code == rc::kPongTimeout || code == rc::kKickedOtherSession || code == rc::kKickedByServer) {
    if (hooks_.session != nullptr) hooks_.session->ClearJoinedChatrooms();
  }
  if (hooks_.status != nullptr) hooks_.status->OnConnectionCode(code, detail, text);
}

}  // namespace VeskCloud
