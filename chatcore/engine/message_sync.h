// Brings messages from the IM service into the store and to the listener:
// pushes on the live connection, "pullMsg" pages after connecting, on
// notification and by the periodic resync, and "chrmPull" pages of chatrooms.
// Every message goes through ConvertAndStore; sync marks advance only in the
// same store transaction as the messages that justify them, so a crash
// between the two can never skip a message on the next pull. A mark never
// passes an entry that could not be saved, a failed commit delivers
// nothing, and a failed pull is asked again after a back-off; each sync
// command carries a generation so a late result of an abandoned pull never
// touches the pull that replaced it.
//
// The pushes taken from one read of the connection share one store
// transaction (a StoreBurst); their deliveries follow its commit, and a
// rollback delivers none of what it undid.
//
// Threads: OnPublish, OnReadBegin/OnReadEnd and the answers on the
// connection's worker thread;
// Tick on the periodic thread (or the test's); StartSync and PullChatroom on
// any thread. Locks (each alone, never nested, never held while calling the
// listener or sending; the last sync request lives in the engine client
// under its own lock): sync_mu_ (in progress, generation, pull flag, queued
// times, back-off, last request on the steady clock),
// complete_mu_ (sync complete), rooms_mu_
// (chatroom table), echo_mu_ (own-echo table).
#pragma once

#include <google/protobuf/message.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chatcore/engine/engine_context.h"
#include "chatcore/engine/store_burst.h"
#include "chatcore/engine/synced_message.h"
#include "chatcore/protocol/engine_hooks.h"

namespace VeskCloud {

class CMessageSync final : public IMessageHandler, public ISessionStarter {
 public:
  explicit CMessageSync(const EngineContext* context);
  ~CMessageSync() override;
  CMessageSync(const CMessageSync&) = delete;
  CMessageSync& operator=(const CMessageSync&) = delete;

  // Set-up, before the connection starts. The listener outlives this object.
  void SetListener(IMessageListener* listener) { listener_ = listener; }
  // Messages of conversation type 12 go here instead, when set.
  void SetPrivateRoomListener(IMessageListener* listener) { room_listener_ = listener; }
  // (status text, user id) of "s_stat" pushes.
  void SetStatusListener(std::function<void(const std::string&, const std::string&)> fn) {
    status_listener_ = std::move(fn);
  }
  // Messages of type 8 are stored only when the account's record exists.
  // Any thread (set again on every connect from navigation's value).
  void SetPublicServiceCheck(bool on) { public_service_check_.store(on); }
  // Tests only: runs between a pushed message's save and its commit.
  void SetAfterSaveHookForTest(std::function<void()> fn) { after_save_ = std::move(fn); }

  // The periodic thread: Tick every kSyncTickMs (scaled) until Stop.
  void StartPeriodic();
  void StopPeriodic();
  // One round of the periodic work: resync after kResyncAfterMs without a
  // sync request, retry of chatroom pulls stuck for kChatroomRetryAfterMs.
  void Tick();

  // IMessageHandler.
  void OnPublish(const std::string& topic, const std::string& target, int qos,
                 const uint8_t* payload, size_t len, const AckRecord& ack) override;
  // A read's pushes share one store transaction; their deliveries follow its
  // commit (worker thread).
  void OnReadBegin() override;
  void OnReadEnd() override;
  // Pushes may have been lost with the stream: as after a failed save, the
  // marks stay until a pull has brought them (worker thread).
  void OnStreamDropped() override;
  // The current read's transaction, which acknowledgements of sends join.
  StoreBurst& burst() { return burst_; }
  // ISessionStarter.
  void PullPublicAccounts() override;
  // The sync of a new session: with reset, so whatever the previous link
  // left outstanding can never hold it back.
  void StartSync(int pull_flag) override { StartSync(true, pull_flag); }
  void ClearSyncComplete() override;
  void ClearJoinedChatrooms() override;

  void StartSync(bool reset, int pull_flag);
  void PullChatroom(const std::string& room, int64_t time, bool reset, int32_t count = 0);

  // Chatroom table, used by join and quit.
  void MarkChatroomJoined(const std::string& room);
  void MarkChatroomQuit(const std::string& room);
  int64_t ChatroomLastPull(const std::string& room);

  // The shared conversion of a DownStreamMessage. `history_target` is the
  // requested target of a history answer (empty otherwise). Saves when the
  // message is to be stored; the caller owns the transaction. Returns false
  // when the record is unusable.
  struct Converted {
    SyncedMessage message;
    bool received = false;
    bool realtime = false;
    // The save wrote nothing; the message must be brought again.
    bool save_failed = false;
  };
  Converted ConvertAndStore(const google::protobuf::Message& down, bool history,
                            const std::string& history_target);

  // Answers of the sync commands (worker thread). `generation` is the one
  // the command was started with (see StartSync).
  // Returns whether more pages remain (a further sync is due).
  bool HandleSyncAnswer(uint64_t generation, const std::string& answer, int* code);
  void FinishSync(uint64_t generation, int code, bool more);
  // A sync command that never went out.
  void AbandonSync(uint64_t generation);
  void HandleChatroomAnswer(const std::string& room, const std::string& answer);
  void FinishChatroom(const std::string& room, int code);

  bool sync_complete() const;
  bool sync_in_progress() const;

  // Delivers with the "notify_msg" log line.
  void Deliver(const SyncedMessage& m, int left, bool offline, bool has_more, int left_counted);

 private:
  struct Room {
    int64_t last_pull = 0;
    bool pending = false;
    bool quit = false;
    std::vector<int64_t> queued;
    int64_t last_pull_start = 0;  // steady clock
    int repulls = 0;              // for the current queue, see kMaxChatroomRepulls
  };
  // What storing one page did.
  struct Batch {
    std::vector<SyncedMessage> kept;  // saved, to deliver in order
    // Sent times of the last received / sent entry before the first unsaved one.
    int64_t last_received = 0;
    int64_t last_sent = 0;
    bool entry_failed = false;
    bool committed = false;
  };
  struct Echo {
    SyncedMessage message;
    // A recall is delivered at once; its acknowledgement only completes the
    // stored row.
    bool delivered = false;
  };

  void OnOwnMessage(const std::string& topic, const std::string& target, const uint8_t* payload,
                    size_t len, const AckRecord& ack);
  void OnDupAck(const AckRecord& ack);
  void OnNotify(const uint8_t* payload, size_t len);
  void OnStatusPush(const uint8_t* payload, size_t len);
  void OnSettingsPush(const uint8_t* payload, size_t len);
  void OnMessagePush(const uint8_t* payload, size_t len);
  void AdvanceMarks(int64_t received_time, int64_t sent_time);
  Batch StoreBatch(const google::protobuf::Message& page);
  void EndSync(uint64_t generation, bool failed);
  void OnRealtimeSaveFailed();
  bool IsOffline(int64_t sent_time) const;
  int64_t NewestReceived(const std::string& room) const;
  // The engine client's (wall clock) and ours (steady clock, for the resync).
  void SetLastSyncRequest(int64_t ms);

  const EngineContext* ctx_;
  StoreBurst burst_{ctx_};
  IMessageListener* listener_ = nullptr;
  IMessageListener* room_listener_ = nullptr;
  std::function<void(const std::string&, const std::string&)> status_listener_;
  std::atomic<bool> public_service_check_{false};
  std::function<void()> after_save_;

  mutable std::mutex sync_mu_;
  bool in_progress_ = false;
  uint64_t generation_ = 0;
  int pull_flag_ = 0;
  int64_t retry_due_ = 0;           // steady ms; 0: no retry waiting
  int64_t retry_delay_ = 0;         // the next back-off
  int64_t last_request_ = 0;        // steady ms of the latest sync request
  bool last_answer_final_ = false;  // the latest page said finished and was stored whole
  std::vector<int64_t> queued_notify_;
  // Pulls up to this generation were out when the stream dropped: their
  // answers may lack what it held, so they complete nothing.
  uint64_t stale_generation_ = 0;
  mutable std::mutex complete_mu_;
  bool complete_ = false;
  mutable std::mutex rooms_mu_;
  std::map<std::string, Room> rooms_;
  mutable std::mutex echo_mu_;
  std::map<uint16_t, Echo> echo_;

  std::mutex tick_mu_;
  std::condition_variable tick_cv_;
  bool stop_ = false;
  std::thread periodic_;
};

}  // namespace VeskCloud
