// The connection state machine: turns the engine's connect results,
// connection codes and network changes into the library's connection
// status, decides when to reconnect, and reports the status to the
// registered status listeners.
//
// Threads: connect/disconnect/status on callers' threads; the engine
// reports on the engine's worker thread; reconnects on the timer thread.
// Each report becomes a ConnectionEvent run at once on the raising thread.
// Locks: state_mu_ guards the status writes, token, user, server list,
// timer id, flags and the connect generation, and is never held while
// calling the port, a module or a listener;
// listeners_mu_ (recursive) guards the listener list and is held while the
// listeners run, so a listener may call back into the library. The status
// is read without a lock.
//
// Every connect sequence carries the generation it started under; a
// disconnect or a new token bumps it, and a sequence that finds it changed
// (checked under state_mu_ before status 10 and before the engine connect)
// stops without a word. A failure streak (from a failed attempt to status
// 0, disconnect or a new token) re-navigates on a refusal once, then at
// most once per kRenavigatePeriods reconnect periods.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "chatcore/api/connect_port.h"
#include "chatcore/api/module.h"
#include "chatcore/api/timer_queue.h"
#include "chatcore/platform/platform.h"

namespace VeskIM {

class ConnectivityModule final : public IModule,
                                 public NetworkListener,
                                 public ApplicationListener {
 public:
  // `port` and `timers` outlive the module.
  ConnectivityModule(IConnectPort* port, TimerQueue* timers);
  ~ConnectivityModule() override;

  // The client object's modules, for the lifecycle hooks (set once).
  void setModules(std::vector<IModule*> modules);

  // IModule.
  void init(const std::string& appKey) override;
  void setCurrentUserId(const std::string& userId) override;

  // The work behind connectWithToken, disconnect and getConnectionStatus.
  void connect(const std::string& token, const std::string& userId);
  void disconnect();
  int32_t status() const { return status_.load(); }

  void addStatusListener(ConnectionStatusListener* listener);
  void removeStatusListener(ConnectionStatusListener* listener);

  // Engine reports (worker thread).
  void onConnectResult(int code, const std::string& text);
  void onConnectionCode(int code, int detail, const std::string& text);
  void onConnectAttempt(const VeskCloud::ServerAddress& server, bool success);
  // NetworkListener.
  void onNetworkChanged(bool available) override;
  // ApplicationListener.
  void onEnterBackground() override;
  void onEnterForeground() override;

  // The reconnect timer's work; also run when the network returns.
  void tryReconnect();
  // Runs one event (the body of ConnectionEvent::run).
  void handleEvent(int32_t kind, int32_t code, const std::string& text);

  // Observers for tests.
  std::string token() const;
  std::vector<VeskCloud::ServerAddress> servers() const;
  int32_t reconnectTimerId() const;
  bool lastConnectRefused() const { return last_refused_.load(); }

 private:
  void raise(int32_t kind, int32_t code, const std::string& text);
  void navigateAndConnect(const std::string& token, bool renavigate, uint64_t generation);
  void doConnect(bool refused, uint64_t generation);
  // REQUIRES: state_mu_ held.
  void endStreak();
  void notify(int32_t status, const std::string& text);
  // Applies a result or exception code; returns the new status.
  int32_t mapCode(int code);
  bool reconnectWanted() const;
  void startReconnectTimer();
  void cancelReconnectTimer();
  // REQUIRES: state_mu_ held.
  void moveHeadServerToEnd(const std::string& host, uint16_t port);

  IConnectPort* port_;
  TimerQueue* timers_;
  std::vector<IModule*> modules_;
  std::atomic<int32_t> status_;
  std::atomic<bool> last_refused_{false};

  mutable std::recursive_mutex state_mu_;
  std::string app_key_;
  std::string user_id_;
  std::string token_;
  std::vector<VeskCloud::ServerAddress> servers_;
  std::string current_host_;
  uint16_t current_port_ = 0;
  int32_t reconnect_timer_ = -1;
  int32_t background_timer_ = -1;
  bool background_ = false;
  uint64_t generation_ = 0;
  bool renavigated_ = false;  // this failure streak used its re-navigation
  int periods_since_renavigation_ = 0;

  struct Entry {
    ConnectionStatusListener* listener;
    bool removed;
  };
  std::recursive_mutex listeners_mu_;
  std::vector<Entry> listeners_;
};

}  // namespace VeskIM
