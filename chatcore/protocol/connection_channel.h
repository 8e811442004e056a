// The connection channel: at most one live channel per process, kept in a
// process-wide pointer under a process-wide lock. Each channel owns a worker
// thread that races the servers, then runs the select loop with pings,
// time-outs and the waiting table until the channel is destroying; the
// worker then unlinks and frees the channel.
//
// Lock order: channel lock (process-wide) -> the channel's own lock ->
// send lock (process-wide) -> the socket's state lock. The waiting table's
// lock and the connect state's lock are taken alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chatcore/platform/os_thread.h"
#include "chatcore/protocol/engine_hooks.h"
#include "chatcore/protocol/navi_record.h"
#include "chatcore/protocol/tcp_socket.h"

namespace VeskCloud {

class CEngineClient;
class CQxSocket;

struct ChannelParams {
  std::string will_topic;  // application name
  std::string client_id;   // device id
  std::string app_key;
  std::string token;
  std::vector<ServerAddress> servers;
  bool clean = false;
  bool alt_scramble = false;  // the engine's environment flag
  std::string device_info;    // for the CONNECT version tag
};

class ConnectionChannel {
 public:
  // Caller's thread. Destroys a live channel with DisconnectReason::kInternal, then makes and
  // starts a new one. Failure to make the select loop reports 30018.
  static void Create(CEngineClient* client, ChannelParams params);
  // Caller's or worker thread. Returns whether a channel was there to
  // destroy.
  static bool Destroy(int reason);
  // Callers' threads. The channel owns the command from here: its result
  // comes on this thread (30001, QoS 0) and it is freed before the call
  // returns, or it waits in the socket's table until the worker ends it.
  static void Publish(const std::string& topic, const std::string& target, int qos,
                      const uint8_t* payload, size_t len, std::unique_ptr<ICallback> command);
  static void Query(const std::string& topic, const std::string& target, const uint8_t* payload,
                    size_t len, std::unique_ptr<ICallback> command);
  static void NetworkChanged(int type);

  // Shutdown and tests: waits until every worker thread has ended.
  static bool WaitForWorkers(uint64_t timeout_ms);
  // Process exit, from an exit handler: ends the live channel at once (a
  // DISCONNECT still goes out when linked, but the server's close is not
  // awaited) and waits up to |timeout_ms| for every worker to end. True when
  // none is left.
  static bool ShutdownForExit(uint64_t timeout_ms);
  static bool HasCurrent();

  // Worker thread (from the socket).
  void MarkDestroying();
  bool destroying() const;
  void SetSelectTimeout(uint32_t ms) { select_timeout_ms_.store(ms); }
  CEngineClient* client() const { return client_; }
  const ChannelParams& params() const { return params_; }
  SocketHandler& handler() { return handler_; }
  uint32_t generation() const { return generation_; }

  ~ConnectionChannel();

 private:
  ConnectionChannel(CEngineClient* client, ChannelParams params);
  void Work();
  // Races the servers; the winner, or nullptr when every attempt failed
  // or the channel is destroying. Worker thread.
  CQxSocket* Race();
  class RaceRun;
  void Teardown();
  // Publish and Query: hands |command| to |send| on the winning socket under
  // both locks, or answers 30001 when there is none; a command the socket
  // hands back hears its code after the locks are released. |what| names
  // the send in the log.
  template <class Send>
  static void SendOnCurrent(const char* what, std::unique_ptr<ICallback> command, Send send);

  CEngineClient* client_;
  const ChannelParams params_;
  SocketHandler handler_;
  std::vector<std::unique_ptr<CQxSocket>> sockets_;  // worker thread only
  CQxSocket* socket_ = nullptr;                      // the winner; written under the channel lock
  mutable os::Mutex mutex_;                          // guards destroying_
  bool destroying_ = false;
  std::atomic<uint32_t> select_timeout_ms_;
  uint32_t generation_ = 0;
  int64_t created_s_ = 0;
  os::Thread thread_;

  friend class CQxSocket;
};

// Process-wide race bookkeeping, read under its own lock.
uint32_t CurrentRaceGeneration();
bool IsCurrentWinner(int socket_id);

}  // namespace VeskCloud
