// The protocol side of the client object: what a connection needs to know
// about the app and the user, the connect entry points, and the report of
// connection codes to the status layer.
//
// Threads: Init/SetHooks at start-up; Connect and Disconnect on callers'
// threads; ReportConnectionCode and the connect result on the channel's
// worker thread. Each field group sits behind its own lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chatcore/platform/os_thread.h"
#include "chatcore/protocol/engine_hooks.h"
#include "chatcore/protocol/navi_record.h"

namespace VeskCloud {

class CEngineClient;

// The one connect state of the process (`ConnectCallback`): the caller's
// callback while a connect waits for its result.
class ConnectCallback {
 public:
  static ConnectCallback& Instance();

  // Caller's thread. Records the callback and clears the idle flag; false
  // (nothing recorded) when another connect is still waiting.
  bool Begin(CEngineClient* client, ConnectResultFn fn, void* context);
  // Marks idle and forgets the callback; returns whether it was idle.
  bool Reset();
  void ForgetCallback();
  bool idle() const;

  void SetUserId(const std::string& user_id);
  std::string user_id() const;

  // Worker thread: the connect result, for every code.
  void OnResult(int code, int detail, int elapsed_ms, const std::string& extra);

 private:
  mutable os::RecursiveMutex mutex_;  // held while the caller's callback runs
  CEngineClient* client_ = nullptr;
  ConnectResultFn fn_ = nullptr;
  void* context_ = nullptr;
  std::string user_id_;
  bool idle_ = true;
};

struct EngineHooks {
  IUserStore* store = nullptr;
  ISessionStarter* session = nullptr;
  IConnectionStatusListener* status = nullptr;
  IConnectionObserver* observer = nullptr;
  IMessageHandler* messages = nullptr;
};

class CEngineClient {
 public:
  CEngineClient() = default;

  // Start-up. local_path gets a trailing separator when it has none.
  void Init(const std::string& app_key, const std::string& app_name, const std::string& device_id,
            const std::string& local_path);
  void SetHooks(const EngineHooks& hooks);
  // "manufacturer|model|os|network|operator" for the CONNECT version tag.
  void SetDeviceInfo(const std::string& device_info);
  // Selects the second kind-0 scramble key.
  void SetEnvironmentFlag(bool alt);

  // Caller's thread. See the class comment of ConnectCallback for 30015.
  // `epoch` is the disconnect_epoch() the caller saw when it decided to
  // connect: when a Disconnect has come since, nothing happens (no channel,
  // no result), so a disconnect always wins over a connect in flight.
  void Connect(const std::string& token, const std::vector<ServerAddress>& servers,
               const std::string& user_id_hint, ConnectResultFn fn, void* context,
               bool account_pull, bool clean, std::uint64_t epoch);
  // As above, deciding now (the current epoch).
  void Connect(const std::string& token, const std::vector<ServerAddress>& servers,
               const std::string& user_id_hint, ConnectResultFn fn, void* context,
               bool account_pull, bool clean) {
    Connect(token, servers, user_id_hint, fn, context, account_pull, clean, disconnect_epoch());
  }
  // Caller's thread. |reason| is a DisconnectReason as sent on the wire:
  // kByUser for a user's disconnect, kInternal otherwise.
  void Disconnect(int reason);
  // How many Disconnects have begun; any thread.
  std::uint64_t disconnect_epoch() const;
  // Worker thread: codes raised when no connect callback is pending.
  void ReportConnectionCode(int code, int detail, const std::string& text);

  // Opens the user's store under local path / app key / user id; false on
  // failure (logged).
  bool OpenUserStore(const std::string& user_id);

  const std::string& app_key() const { return app_key_; }
  const std::string& app_name() const { return app_name_; }
  std::string device_id() const;
  // Any thread: the id the next CONNECT carries.
  void SetDeviceId(const std::string& device_id);
  const std::string& local_path() const { return local_path_; }
  std::string token() const;
  std::string device_info() const;
  bool environment_flag() const;
  bool account_pull() const;
  const EngineHooks& hooks() const { return hooks_; }

  bool connected() const;
  void SetConnected(bool connected);
  int64_t connect_time() const;
  void SetConnectTime(int64_t ms);
  int64_t clock_offset() const;
  void SetClockOffset(int64_t ms);
  int64_t last_sync() const;
  void SetLastSync(int64_t ms);
  std::string current_user_id() const;

 private:
  std::string app_key_, app_name_, local_path_;
  EngineHooks hooks_;

  // Held by Connect from its epoch check to the channel's creation, and by
  // Disconnect while it bumps the epoch (not while it destroys the channel,
  // which may wait for a worker that is connecting).
  mutable os::Mutex epoch_mutex_;
  std::uint64_t disconnect_epoch_ = 0;

  mutable os::Mutex fields_mutex_;  // token, device id and info, flags, user id
  std::string token_;
  std::string device_id_;
  std::string device_info_;
  std::string current_user_id_;
  bool env_flag_ = false;
  bool account_pull_ = false;

  mutable os::Mutex connected_mutex_;
  bool connected_ = false;
  mutable os::Mutex time_mutex_;  // connect time and clock offset
  int64_t connect_time_ = 0;
  int64_t clock_offset_ = 0;
  mutable os::Mutex sync_mutex_;
  int64_t last_sync_ = 0;
};

}  // namespace VeskCloud
