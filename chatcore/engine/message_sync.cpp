/*
 * Brings messages in by push and by pull, stores them and hands them to the listeners, keeping the
 * sync marks from passing anything not yet stored. OnPublish sorts pushes by topic; notifications
 * start pulls through StartSync or PullChatroom, whose answers come back through the Handle and
 * Finish methods, Handle first. ConvertAndStore is the shared path for pushed and pulled messages.
 * Pull state, the complete flag, the rooms and the pending echoes each have their own mutex, taken
 * one at a time. Failures clear the complete flag or schedule a retry with a growing delay, which
 * Tick fires.
 */
#include "chatcore/engine/message_sync.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "chatcore/engine/engine_constants.h"
#include "chatcore/engine/payload_fields.h"
#include "chatcore/engine/sync_commands.h"
#include "chatcore/engine/type_registry.h"
#include "chatcore/model/message.h"
#include "chatcore/protocol/connection_config.h"
#include "chatcore/protocol/protocol_log.h"
#include "chatcore/protocol/result_codes.h"
#include "chatcore/store/message_store.h"
#include "chatcore/store/store_schema.h"

namespace VeskCloud {

using google::protobuf::Message;
using VeskIM::MessageStore;

namespace {

// Conversation type of an own message from the start of its topic.
int32_t TypeFromTopic(const std::string& topic) {
  // No prefix here begins another, so the order does not matter. "pgMsgP" starts with "pg" and
  // gives a group; a topic with no entry, such as "ppMsgP" or "recallMsg", counts as private.
  const struct {
    const char* prefix;
    int32_t type;
  } kPrefixes[] = {
      {"pmc", VeskIM::kConversationPublicService}, {"pmp", VeskIM::kConversationAppPublicService},
      {"pd", VeskIM::kConversationDiscussion},     {"pg", VeskIM::kConversationGroup},
      {"chat", VeskIM::kConversationChatroom},     {"pc", VeskIM::kConversationCustomerService},
  };
  for (const auto& p : kPrefixes) {
    // rfind with position 0 can only match at the start, which makes it a starts-with test.
    if (topic.rfind(p.prefix, 0) == 0) return p.type;
  }
  return VeskIM::kConversationPrivate;
}

// In these types a message names its conversation by groupId; in others the conversation is the
// other party.
bool IsGroupLike(int32_t type) {
  return type == VeskIM::kConversationDiscussion || type == VeskIM::kConversationGroup ||
         type == VeskIM::kConversationChatroom;
}

}  // namespace

CMessageSync::CMessageSync(const EngineContext* context) : ctx_(context) {
  // A rolled-back burst loses messages that OnMessagePush had already counted as stored, so it
  // takes the same way as a single failed save: marks stop moving and a retry pull is scheduled.
  burst_.SetOnRollback([this] { OnRealtimeSaveFailed(); });
}

// The thread uses this object, and destroying a std::thread that is still joinable ends the
// process, so it is joined first.
CMessageSync::~CMessageSync() { StopPeriodic(); }

// ---- Periodic work ---------------------------------------------------------

void CMessageSync::StartPeriodic() {
  std::lock_guard<std::mutex> lock(tick_mu_);
  // A second start while the thread exists does nothing. The new thread needs tick_mu_ too, so it
  // cannot get going before periodic_ is assigned.
  if (periodic_.joinable()) return;
  stop_ = false;
  periodic_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(tick_mu_);
    while (!stop_) {
      // The predicate makes spurious wake-ups go back to waiting; only the time-out or
      // StopPeriodic ends the wait.
      tick_cv_.wait_for(lock, std::chrono::milliseconds(ScaledMs(kSyncTickMs)),
                        [this] { return stop_; });
      if (stop_) break;
      // Tick runs unlocked so that StopPeriodic can set stop_ while a tick is busy; the join still
      // waits for that tick to end.
      lock.unlock();
      Tick();
      lock.lock();
    }
  });
}

void CMessageSync::StopPeriodic() {
  // The thread is moved out under the lock but joined outside it: the loop needs tick_mu_ to see
  // stop_, and joining with the lock held would deadlock. After the move a second call finds
  // nothing to join. It must not be called from the periodic thread, which would be joining
  // itself.
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(tick_mu_);
    stop_ = true;
    t = std::move(periodic_);
  }
  tick_cv_.notify_all();
  if (t.joinable()) t.join();
}

void CMessageSync::Tick() {
  if (ctx_->client == nullptr || !ctx_->client->connected()) return;
  const int64_t now = ctx_->Steady();
  // What to do is decided under the locks and done after they are released, because StartSync and
  // PullChatroom take the same non-recursive mutexes.
  bool resync = false, retry = false;
  {
    std::lock_guard<std::mutex> lock(sync_mu_);
    if (now - last_request_ > static_cast<int64_t>(ScaledMs(kResyncAfterMs))) {
      resync = true;
    } else if (retry_due_ != 0 && now >= retry_due_) {
      retry = true;
      // Cleared here because StartSync leaves it alone while a pull is out, and each later tick
      // would then fire the retry again.
      retry_due_ = 0;
    }
  }
  if (resync) {
    StartSync(true, 0);
  } else if (retry) {
    // Without reset: a pull that is still out will answer for it.
    StartSync(false, 0);
  }
  struct Retry {
    std::string room;
    int64_t oldest_queued;
  };
  std::vector<Retry> retries;
  {
    std::lock_guard<std::mutex> lock(rooms_mu_);
    for (const auto& [id, room] : rooms_) {
      // Only rooms that are waiting on a pull and have notifications queued behind it are looked
      // at: their pull may never have been answered.
      if (room.quit || room.queued.empty() || !room.pending) continue;
      // ConvertAndStore renews last_pull_start for each chatroom message, so an answer that is
      // still being worked through does not look stalled.
      if (now - room.last_pull_start <= static_cast<int64_t>(ScaledMs(kChatroomRetryAfterMs)))
        continue;
      retries.push_back({id, *std::min_element(room.queued.begin(), room.queued.end())});
    }
  }
  for (const Retry& r : retries) {
    const int64_t newest = NewestReceived(r.room);
    // The pull resumes after the newest stored message, or from the oldest queued time if nothing
    // is stored. The reset is needed because the stalled pull still holds the room's pending flag.
    PullChatroom(r.room, newest > 0 ? newest : r.oldest_queued, true);
  }
}

// ---- Sync marks and flags --------------------------------------------------

bool CMessageSync::sync_complete() const {
  std::lock_guard<std::mutex> lock(complete_mu_);
  return complete_;
}

bool CMessageSync::sync_in_progress() const {
  std::lock_guard<std::mutex> lock(sync_mu_);
  return in_progress_;
}

// Until a pull completes again, pushed messages no longer move the marks and OnPublish passes over
// own-message echoes.
void CMessageSync::ClearSyncComplete() {
  std::lock_guard<std::mutex> lock(complete_mu_);
  complete_ = false;
}

void CMessageSync::SetLastSyncRequest(int64_t ms) {
  if (ctx_->client != nullptr) ctx_->client->SetLastSync(ms);
  // The caller's time goes to the client, while Tick measures the resync wait with Steady(), so a
  // change of the wall clock neither triggers nor delays a resync.
  const int64_t steady = ctx_->Steady();
  std::lock_guard<std::mutex> lock(sync_mu_);
  last_request_ = steady;
}

// A time of 0 leaves its mark alone, so a caller can move one mark without knowing the other.
void CMessageSync::AdvanceMarks(int64_t received_time, int64_t sent_time) {
  if (received_time > 0) ctx_->store->SetSyncTime(received_time);
  if (sent_time > 0) ctx_->store->SetSendSyncTime(sent_time);
}

bool CMessageSync::IsOffline(int64_t sent_time) const {
  // Offline means sent before the current connection was made: with a connect time of 1000, 999 is
  // offline and 1000 is not.
  return ctx_->client != nullptr && sent_time < ctx_->client->connect_time();
}

int64_t CMessageSync::NewestReceived(const std::string& room) const {
  return ctx_->store->GetNewestSendTime(room, VeskIM::kConversationChatroom,
                                        MessageStore::NewestKind::kReceived);
}

// ---- Convert and store -----------------------------------------------------

CMessageSync::Converted CMessageSync::ConvertAndStore(const Message& down, bool history,
                                                      const std::string& history_target) {
  // Turns one server message into a SyncedMessage and stores it if its type asks for that. An id
  // of -1 tells the callers there is nothing to deliver, while save_failed tells them to hold the
  // marks back; the two are kept apart because only a failure means that a message is missing.
  Converted c;
  SyncedMessage& m = c.message;
  const std::string from = StrField(down, "fromUserId");
  m.type = static_cast<int32_t>(IntField(down, "type"));
  m.object_name = StrField(down, "classname");
  m.content = StrField(down, "content");
  m.sent_time = IntField(down, "dataTime");
  const int64_t flags = IntField(down, "status");
  m.uid = StrField(down, "msgId");
  m.source = StrField(down, "source");
  const bool direction_sent = IntField(down, "direction") != 0;
  const std::string me = ctx_->client != nullptr ? ctx_->client->current_user_id() : std::string();

  if (IsGroupLike(m.type)) {
    m.target_id = StrField(down, "groupId");
  } else {
    // For an own message flagged by direction, fromUserId holds the other party: with direction 1
    // and "b" in the field, the target is "b" and the sender becomes the current user. History
    // entries take the target that was asked for.
    m.target_id = history ? history_target : from;
  }

  bool registered = false;
  const int32_t reg = ctx_->types->Flags(m.object_name, &registered);
  // A type registered here decides storing and counting by its own flags; the server's status bits
  // count only for unregistered types.
  bool stored = registered ? (reg & kRegisteredStored) != 0 : (flags & kMsgStored) != 0;
  bool counted = registered ? (reg & kRegisteredCounted) != 0 : (flags & kMsgCounted) != 0;

  m.sent_by_me = direction_sent || (!from.empty() && from == me);
  m.sender_id = direction_sent ? me : from;
  if (m.sent_by_me) counted = false;
  c.received = !m.sent_by_me;
  c.realtime = (flags & kMsgRealtime) != 0;

  if (m.type == VeskIM::kConversationChatroom) {
    std::lock_guard<std::mutex> lock(rooms_mu_);
    // Each entry restarts the wait after which Tick takes the room's pull for stalled.
    rooms_[m.target_id].last_pull_start = ctx_->Steady();
  }
  if (m.type == VeskIM::kConversationAppPublicService && public_service_check_.load() &&
      !ctx_->store->UserExists(m.target_id, m.type)) {
    // With the check on, a message from a public service account the store does not know is
    // converted but not kept.
    stored = false;
  }

  m.mentions_me = (flags & kMsgMentionsMe) != 0 && c.received;
  // The retrieved flag wins over the chatroom and own-message rule, but not over the history rule
  // below.
  if (flags & kMsgRetrieved) {
    m.read_status = VeskIM::kReceivedRetrieved;
  } else if (m.type == VeskIM::kConversationChatroom || m.sent_by_me) {
    m.read_status = VeskIM::kReceivedRead;
  } else {
    m.read_status = VeskIM::kReceivedUnread;
  }
  // History replaces whatever was worked out above: old entries come in as read, or listened for
  // voice, and can raise neither the unread count nor a mention.
  if (history) {
    m.read_status =
        m.object_name == kVoiceObjectName ? VeskIM::kReceivedListened : VeskIM::kReceivedRead;
    m.mentions_me = false;
    counted = false;
  }
  if (m.type == VeskIM::kConversationChatroom) counted = false;

  m.send_status = VeskIM::kSentSent;
  m.received_time = ctx_->Now();
  // An own message whose acknowledgement was lost comes back with the pull:
  // its local copy takes the UID instead of a second row appearing.
  if (stored && m.sent_by_me && !history && !m.uid.empty() &&
      ctx_->store->AdoptOwnCopy(m.target_id, m.type, m.object_name, m.content, m.uid) > 0) {
    // The row already exists on this side, so nothing is delivered. The early return also skips
    // SetCommand.
    m.id = -1;
    return c;
  }
  if (stored) {
    MessageStore::SaveArgs a;
    a.target_id = m.target_id;
    a.type = m.type;
    a.object_name = m.object_name;
    a.sender_id = m.sender_id;
    a.content = m.content;
    a.direction = m.sent_by_me ? MessageStore::kSent : MessageStore::kReceived;
    a.read_flag = counted ? VeskIM::col::kUnreadCounted : VeskIM::col::kUnreadNotCounted;
    a.read_status = m.read_status;
    a.send_status = VeskIM::kSentSent;
    a.send_time = m.sent_time;
    a.clock_offset = ctx_->client != nullptr ? ctx_->client->clock_offset() : 0;
    a.uid = m.uid;
    a.mention = m.mentions_me ? VeskIM::col::kMentionsMe : VeskIM::col::kNoMention;
    a.searchable = ctx_->Searchable(m.object_name, m.content);
    a.source = m.source;
    // The same message can come twice, for instance by push and then in a pull that starts from a
    // mark the push was not allowed to move.
    a.check_duplicate = true;
    a.keep_latest = history;
    MessageStore::SaveResult saved;
    m.id = ctx_->store->SaveMessage(a, &saved);
    c.save_failed = saved == MessageStore::SaveResult::kFailed;
  }
  // This stands outside the storing branch, so command types that are not stored are recorded too.
  // A message with id -1 or a failed save leaves the earlier record in place.
  if (ctx_->types->IsCommandType(m.object_name) && m.id != -1 && !c.save_failed)
    ctx_->store->SetCommand(m.target_id, m.type, m.object_name, m.uid, m.sent_time);
  return c;
}

// `left` is how many messages of the same batch follow this one and `left_counted` how many of
// those bear unread. Private room messages go to the room listener if one is set, otherwise to the
// general one; with no listener the message is only logged.
void CMessageSync::Deliver(const SyncedMessage& m, int left, bool offline, bool has_more,
                           int left_counted) {
  ProtoLog("P-reason-C;;;notify_msg;;;target:%s,category:%d,time:%lld,msgid:%ld,objname:%s",
           m.target_id.c_str(), m.type, static_cast<long long>(m.sent_time),
           static_cast<long>(m.id), m.object_name.c_str());
  IMessageListener* to =
      m.type == kConversationPrivateRoom && room_listener_ != nullptr ? room_listener_ : listener_;
  if (to != nullptr) to->OnMessage(m, left, offline, has_more, left_counted);
}

// ---- Pushes ----------------------------------------------------------------

void CMessageSync::OnReadBegin() { burst_.Begin(); }
// Must follow each OnReadBegin: deliveries deferred in a burst wait for its commit.
void CMessageSync::OnReadEnd() { burst_.End(); }

void CMessageSync::OnPublish(const std::string& topic, const std::string& target, int /*qos*/,
                             const uint8_t* payload, size_t len, const AckRecord& ack) {
  // Anything but a pushed message sees the read's earlier messages committed
  // and delivered, as if each had been alone.
  if (topic != "s_msg") burst_.Flush();
  if (topic.empty()) {
    // An empty topic carries no message, only an acknowledgement, which may complete an echo that
    // OnOwnMessage set aside.
    if (ack.message_id > 0) OnDupAck(ack);
    return;
  }
  ProtoLog("P-reason-C;;;on_notify;;;Method:%s", topic.c_str());
  // Storing needs the message schema, so a push that comes before it is loaded is dropped here.
  if (!ctx_->SchemaLoaded()) {
    ProtoLog("P-reason-C;;;on_notify;;;m_env null");
    return;
  }
  if (topic == "s_msg") {
    OnMessagePush(payload, len);
  } else if (topic == "s_ntf") {
    OnNotify(payload, len);
  } else if (topic == "s_stat") {
    OnStatusPush(payload, len);
  } else if (topic == "s_us") {
    OnSettingsPush(payload, len);
  } else if (topic.find("Msg") != std::string::npos && !target.empty() && sync_complete()) {
    // Reached for topics such as "pgMsgP" or "recallMsg". The "s_" topics never get here, as they
    // are compared first.
    OnOwnMessage(topic, target, payload, len, ack);
  }
}

void CMessageSync::OnMessagePush(const uint8_t* payload, size_t len) {
  std::unique_ptr<Message> down;
  if (ParsePayload("DownStreamMessage", std::string(reinterpret_cast<const char*>(payload), len),
                   &down) != rc::kOk)
    return;
  // The message and the mark it raises commit together: a crash before the
  // commit leaves both out, so the next pull brings the message again.
  // Inside a read's burst this transaction nests in the burst's, and the
  // delivery waits for that commit.
  const bool in_burst = burst_.Join();
  // Without a transaction the message cannot be stored along with its mark, so this counts as a
  // failed save and a later pull has to bring it.
  if (!ctx_->store->BeginTransaction()) {
    OnRealtimeSaveFailed();
    return;
  }
  Converted c = ConvertAndStore(*down, false, std::string());
  if (after_save_) after_save_();
  // A mark raised past a message that is not stored would skip it for good.
  const bool alive = ctx_->store->InTransaction();
  if (alive && !c.save_failed && c.realtime && sync_complete()) {
    // A realtime message on a complete sync shows the stream is up to date, so it also restarts
    // the resync wait in Tick.
    SetLastSyncRequest(ctx_->Now());
    if (c.received) {
      // Received and own messages have separate marks, and each message moves only its own.
      AdvanceMarks(c.message.sent_time, 0);
    } else {
      AdvanceMarks(0, c.message.sent_time);
    }
  }
  // CommitTransaction stands first so that it is called even when `alive` is false; && would
  // otherwise skip it and leave the begin without its end.
  const bool committed = ctx_->store->CommitTransaction() && alive;
  if (!committed || c.save_failed) {
    OnRealtimeSaveFailed();
    return;
  }
  // The message was already here or its local copy took the UID. The marks have still moved, since
  // nothing is missing.
  if (c.message.id == -1) return;
  if (!in_burst) {
    Deliver(c.message, 0, false, false, 0);
    return;
  }
  // The lambda owns the message because `c` is gone by the time it runs. If the burst rolls back
  // nothing is delivered, and the rollback handler set in the constructor schedules the pull.
  burst_.Defer([this, m = std::move(c.message)](bool committed) {
    if (committed) Deliver(m, 0, false, false, 0);
  });
}

void CMessageSync::OnRealtimeSaveFailed() {
  // Realtime messages stop moving the marks until a pull has brought this
  // one; the pull waits for the back-off.
  {
    std::lock_guard<std::mutex> lock(complete_mu_);
    complete_ = false;
  }
  const int64_t now = ctx_->Steady();
  std::lock_guard<std::mutex> lock(sync_mu_);
  // The delay starts at kSyncRetryFirstMs and doubles with each failure up to kSyncRetryMaxMs; a
  // successful pull sets it back to 0.
  retry_delay_ =
      retry_delay_ == 0 ? kSyncRetryFirstMs : std::min(retry_delay_ * 2, kSyncRetryMaxMs);
  // A retry already scheduled keeps its time although the delay has grown. Otherwise a steady run
  // of failures would push the pull back forever.
  if (retry_due_ == 0) retry_due_ = now + static_cast<int64_t>(ScaledMs(retry_delay_));
}

void CMessageSync::OnStreamDropped() {
  {
    std::lock_guard<std::mutex> lock(sync_mu_);
    // The pull in flight was asked before the drop, so its answer may lack what was lost. With
    // pull 5 out, 5 becomes stale: its answer cannot complete the sync and FinishSync pulls again
    // as 6, which is no longer stale.
    if (in_progress_) stale_generation_ = generation_;
  }
  // Repeated corruption grows the back-off rather than pulling each time.
  OnRealtimeSaveFailed();
}

void CMessageSync::OnNotify(const uint8_t* payload, size_t len) {
  std::unique_ptr<Message> ntf;
  if (ParsePayload("NotifyMsg", std::string(reinterpret_cast<const char*>(payload), len), &ntf) !=
      rc::kOk)
    return;
  const int64_t time = IntField(*ntf, "time");
  if (IntField(*ntf, "type") == kNotifyPrivate) {
    // A mark at or past the announced time means the message is already stored, so no pull is
    // needed.
    const int64_t stored = ctx_->store->GetSyncMarks().sync_time;
    ProtoLog("P-reason-C;;;notify_msg;;;time:%lld,sync:%lld", static_cast<long long>(time),
             static_cast<long long>(stored));
    if (stored >= time) return;
    // Until a pull has brought what this announces, a realtime message must
    // not move the marks past it (delivery may turn from notifications to
    // pushes meanwhile).
    {
      std::lock_guard<std::mutex> lock(complete_mu_);
      complete_ = false;
    }
    {
      std::lock_guard<std::mutex> lock(sync_mu_);
      if (in_progress_) {
        // Only one pull runs at a time. FinishSync compares the queued times with the marks once
        // the running pull has ended.
        queued_notify_.push_back(time);
        return;
      }
    }
    StartSync(false, 0);
    return;
  }
  if (!HasField(*ntf, "chrmId")) {
    ProtoLog("P-reason-C;;;notify_chrm;;;no chrmId");
    return;
  }
  const std::string room = StrField(*ntf, "chrmId");
  const int64_t newest = NewestReceived(room);
  int64_t pull_time;
  bool quit, pending;
  {
    std::lock_guard<std::mutex> lock(rooms_mu_);
    Room& r = rooms_[room];
    // The later of the last answer's time and the newest stored message is how far the room is
    // known. With 500 and 700, a notification for 650 is already covered and starts no pull.
    pull_time = std::max(r.last_pull, newest);
    quit = r.quit;
    pending = r.pending;
  }
  ProtoLog("P-reason-C;;;notify_chrm;;;ntf:%lld,pull:%lld,tid:%s", static_cast<long long>(time),
           static_cast<long long>(pull_time), room.c_str());
  if (quit || pull_time >= time) {
    ProtoLog("P-reason-C;;;notify_chrm;;;tid:%s,pending:%d,quit:%d,ntf:%lld", room.c_str(),
             pending ? 1 : 0, quit ? 1 : 0, static_cast<long long>(time));
    return;
  }
  if (pending) {
    std::lock_guard<std::mutex> lock(rooms_mu_);
    // The running pull may have been asked before this message existed, so FinishChatroom checks
    // the queued time against what arrived.
    rooms_[room].queued.push_back(time);
    ProtoLog("P-reason-C;;;notify_chrm;;;pending,tid:%s,ntf:%lld", room.c_str(),
             static_cast<long long>(time));
    return;
  }
  // With nothing known of the room yet, the pull starts from the announced time itself.
  PullChatroom(room, pull_time > 0 ? pull_time : time, false);
}

void CMessageSync::OnStatusPush(const uint8_t* payload, size_t len) {
  std::unique_ptr<Message> info;
  if (ParsePayload("UserInfo", std::string(reinterpret_cast<const char*>(payload), len), &info) !=
      rc::kOk)
    return;
  if (status_listener_) status_listener_(StrField(*info, "userName"), StrField(*info, "userId"));
}

void CMessageSync::OnSettingsPush(const uint8_t* payload, size_t len) {
  std::unique_ptr<Message> req;
  if (ParsePayload("SyncRequestMsg", std::string(reinterpret_cast<const char*>(payload), len),
                   &req) != rc::kOk)
    return;
  const int64_t version = ctx_->store->GetSettingVersion();
  // Settings are pulled only if the announced version is newer than the stored one, and the pull
  // starts from the stored version.
  if (version < IntField(*req, "syncTime")) {
    LaunchCommand(ctx_, std::make_unique<CPullUserSettingCommand>(version));
  }
}

// Handles an own message that arrives as a publish. The publish has no UID or server time; when it
// is flagged dup those come in a separate acknowledgement, so the message waits in echo_ under its
// message id until OnDupAck completes it.
void CMessageSync::OnOwnMessage(const std::string& topic, const std::string& target,
                                const uint8_t* payload, size_t len, const AckRecord& ack) {
  std::unique_ptr<Message> up;
  if (ParsePayload("UpStreamMessage", std::string(reinterpret_cast<const char*>(payload), len),
                   &up) != rc::kOk)
    return;
  SyncedMessage m;
  m.type = TypeFromTopic(topic);
  m.target_id = target;
  m.content = StrField(*up, "content");
  m.object_name = StrField(*up, "classname");
  m.sent_by_me = true;
  m.sender_id = ctx_->client != nullptr ? ctx_->client->current_user_id() : std::string();
  m.send_status = VeskIM::kSentSent;
  m.read_status = VeskIM::kReceivedRead;
  m.received_time = ctx_->Now();
  // Local time stands in until the store or the acknowledgement gives a better one.
  m.sent_time = m.received_time;
  bool registered = false;
  const int32_t reg = ctx_->types->Flags(m.object_name, &registered);
  const int64_t session = IntField(*up, "sessionId");
  // sessionId is built from the sender's type flags (see CMessageCommand::Prepare), so it is
  // tested with the registered mask and not with the status bits used for pushed messages.
  const bool stored = registered ? (reg & kRegisteredStored) != 0 : (session & kRegisteredStored);
  if (stored) {
    MessageStore::SaveArgs a;
    a.target_id = m.target_id;
    a.type = m.type;
    a.object_name = m.object_name;
    a.sender_id = m.sender_id;
    a.content = m.content;
    a.direction = MessageStore::kSent;
    a.read_flag = VeskIM::col::kUnreadNotCounted;
    a.read_status = VeskIM::kReceivedRead;
    a.send_status = VeskIM::kSentSent;
    a.clock_offset = ctx_->client != nullptr ? ctx_->client->clock_offset() : 0;
    a.searchable = ctx_->Searchable(m.object_name, m.content);
    a.check_duplicate = true;
    m.id = ctx_->store->SaveMessage(a);
    // The save was given no send time, so the one the row ended up with is read back and the
    // listener sees the same time as the store.
    if (m.id > 0) m.sent_time = ctx_->store->GetSendTime(m.id);
  }
  if (topic == "recallMsg") {
    // Its UID and time still come with the dup PUBACK: without them the
    // next pull would store the notice a second time.
    if (ack.dup && ack.message_id > 0 && m.id > 0) {
      std::lock_guard<std::mutex> lock(echo_mu_);
      // Marked as delivered, because the notice goes to the listener right below; OnDupAck then
      // only completes the row.
      echo_[ack.message_id] = Echo{m, true};
    }
    Deliver(m, 0, false, false, 0);
    return;
  }
  if (ack.dup && ack.message_id > 0) {
    std::lock_guard<std::mutex> lock(echo_mu_);
    // Not delivered yet: the listener gets it from OnDupAck, with its UID and final time.
    echo_[ack.message_id] = Echo{m, false};
    return;
  }
  if (m.id != -1) Deliver(m, 0, false, false, 0);
}

void CMessageSync::OnDupAck(const AckRecord& ack) {
  Echo echo;
  {
    std::lock_guard<std::mutex> lock(echo_mu_);
    auto it = echo_.find(ack.message_id);
    if (it == echo_.end()) return;
    // The echo is taken out under the lock, so a repeated acknowledgement finds nothing and cannot
    // deliver the message twice.
    echo = std::move(it->second);
    echo_.erase(it);
  }
  SyncedMessage& m = echo.message;
  if (ack.seconds == 0) {
    // A notice already delivered stays; only an undelivered echo goes.
    if (m.id > 0 && !echo.delivered) ctx_->store->DeleteMessages({m.id});
    return;
  }
  char text[32];
  // Seconds and milliseconds are joined as text: 1700 and 45 give "1700045", the same as 1700 *
  // 1000 + 45. The padding to three digits matters, as "170045" would be a different time.
  std::snprintf(text, sizeof text, "%ld%03u", static_cast<long>(ack.seconds),
                static_cast<unsigned>(ack.millis));
  m.sent_time = std::strtoll(text, nullptr, 10);
  m.uid = ack.message_uid;
  if (ctx_->types->IsCommandType(m.object_name))
    ctx_->store->SetCommand(m.target_id, m.type, m.object_name, m.uid, m.sent_time);
  if (m.id > 0) ctx_->store->MarkSent(m.id, m.uid, m.sent_time);
  // As with pushed messages, the mark may move only while the sync is complete, or it could pass
  // messages that are still to be pulled.
  if (sync_complete()) AdvanceMarks(0, m.sent_time);
  if (!echo.delivered) Deliver(m, 0, false, false, 0);
}

// ---- Sync ------------------------------------------------------------------

void CMessageSync::StartSync(bool reset, int pull_flag) {
  // Claims the single pull slot and launches a pull from the current marks, unless one is already
  // out or a back-off is running.
  const int64_t now = ctx_->Steady();
  bool run = false;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(sync_mu_);
    pull_flag_ = pull_flag;
    // The reset takes the slot from a running pull. Its generation no longer matches afterwards,
    // so its late EndSync changes nothing.
    if (reset) in_progress_ = false;
    // During a back-off only a reset (new session, resync) or the retry
    // itself pulls; the retry brings whatever asked meanwhile.
    const bool backing_off = !reset && retry_due_ != 0 && now < retry_due_;
    if (!in_progress_ && !backing_off) {
      in_progress_ = true;
      // This pull is the retry (it starts from marks no failure moved): a
      // retry still scheduled would hold notifications back after it succeeds.
      retry_due_ = 0;
      generation = ++generation_;
      run = true;
    }
  }
  // Called after sync_mu_ is released because it takes that lock itself. It restarts the resync
  // wait even when no pull is launched.
  SetLastSyncRequest(ctx_->Now());
  if (!run) return;
  const MessageStore::SyncMarks marks = ctx_->store->GetSyncMarks();
  LaunchCommand(ctx_, std::make_unique<CSyncMessageCommand>(marks.sync_time, marks.send_time,
                                                            pull_flag, generation));
}

void CMessageSync::EndSync(uint64_t generation, bool failed) {
  const int64_t now = ctx_->Steady();
  std::lock_guard<std::mutex> lock(sync_mu_);
  // A pull replaced by a reset no longer owns the flag; a pull already
  // ended (its answer failed, then its finish) is not ended twice.
  if (generation != generation_ || !in_progress_) return;
  in_progress_ = false;
  if (!failed) {
    // After a success the next failure starts again from the shortest delay.
    retry_delay_ = 0;
    return;
  }
  retry_delay_ =
      retry_delay_ == 0 ? kSyncRetryFirstMs : std::min(retry_delay_ * 2, kSyncRetryMaxMs);
  // This replaces any retry that was scheduled while the pull was running; the wait counts from
  // now.
  retry_due_ = now + static_cast<int64_t>(ScaledMs(retry_delay_));
}

void CMessageSync::AbandonSync(uint64_t generation) { EndSync(generation, true); }

CMessageSync::Batch CMessageSync::StoreBatch(const Message& page) {
  // Expects the caller to hold a transaction open, and leaves the commit and the marks to it.
  Batch b;
  const int n = RepeatedCount(page, "list");
  for (int i = 0; i < n; ++i) {
    Converted c = ConvertAndStore(*RepeatedMessage(page, "list", i), false, std::string());
    if (c.save_failed) {
      b.entry_failed = true;
      // The failure took the transaction with it: anything written now
      // would commit on its own, outside the batch.
      if (!ctx_->store->InTransaction()) break;
      continue;
    }
    // The times stop at the first failed entry. With 100, 200 and 300 where 200 fails,
    // last_received stays 100 so that the next pull brings 200 again; 300 may still be stored now
    // and is caught as a duplicate then. The last entry wins rather than the largest, so the list
    // has to be in time order.
    if (!b.entry_failed) {
      if (c.received) {
        b.last_received = c.message.sent_time;
      } else {
        b.last_sent = c.message.sent_time;
      }
    }
    if (c.message.id != -1) b.kept.push_back(std::move(c.message));
  }
  return b;
}

// Stores one page, moves the marks, delivers what was kept and ends the pull. The return value
// says whether another page should be asked for; FinishSync acts on it.
bool CMessageSync::HandleSyncAnswer(uint64_t generation, const std::string& answer, int* code) {
  std::unique_ptr<Message> page;
  *code = ParsePayload("HistoryMessagesO", answer, &page);
  if (*code == rc::kOk && RepeatedCount(*page, "list") > kMaxAnswerEntries)
    *code = rc::kEncodeFailed;
  if (*code != rc::kOk) {
    ProtoLog("P-code-C;;;sync_msg;;;%d", *code);
    EndSync(generation, true);
    return false;
  }
  const int n = RepeatedCount(*page, "list");
  const bool finished = IntField(*page, "hasMsg") == kNothingRemains;
  const int64_t answer_time = IntField(*page, "syncTime");
  ProtoLog("P-reason-C;;;sync_msg;;;time:%lld,size:%d,finished:%d",
           static_cast<long long>(answer_time), n, finished ? 1 : 0);
  // An empty page counts as stored, so a final answer with no entries can still complete the sync.
  bool stored_ok = true;
  bool raised = false;
  if (n > 0) {
    const MessageStore::SyncMarks before = ctx_->store->GetSyncMarks();
    Batch b;
    // One transaction for the page and the marks it justifies.
    if (ctx_->store->BeginTransaction()) {
      b = StoreBatch(*page);
      const bool alive = ctx_->store->InTransaction();
      if (alive) {
        if (b.last_received > 0 || b.last_sent > 0) {
          AdvanceMarks(b.last_received, b.last_sent);
        } else if (!b.entry_failed) {
          // No entry gave a time, so the page's own time moves the receive mark. After a failed
          // entry that would skip the entry, hence the check.
          AdvanceMarks(answer_time, 0);
        }
      }
      b.committed = ctx_->store->CommitTransaction() && alive;
    }
    // A failed commit rolled the messages and the marks back together.
    if (!b.committed) b.kept.clear();
    stored_ok = b.committed && !b.entry_failed;
    const MessageStore::SyncMarks after = ctx_->store->GetSyncMarks();
    raised = after.sync_time != before.sync_time || after.send_time != before.send_time;
    std::vector<SyncedMessage>& kept = b.kept;
    // Each slot counts the unread-bearing messages from its index to the end. For bearing, plain,
    // bearing the slots are 2, 1, 1, 0, so the first message is delivered with 2 left, 1 of them
    // counted.
    std::vector<int> counted_after(kept.size() + 1, 0);
    // The decrement sits in the condition because size_t cannot go below 0; an empty list runs no
    // turn.
    for (size_t i = kept.size(); i-- > 0;) {
      counted_after[i] =
          counted_after[i + 1] + (ctx_->types->IsUnreadBearing(kept[i].object_name) ? 1 : 0);
    }
    // Delivery comes after the commit, so the listener is not shown messages that were rolled
    // back, and none of this class's locks is held during the call.
    for (size_t i = 0; i < kept.size(); ++i) {
      Deliver(kept[i], static_cast<int>(kept.size() - i - 1), IsOffline(kept[i].sent_time),
              !finished, counted_after[i + 1]);
    }
  }
  // Complete only when everything up to the end is stored: realtime
  // messages move the marks from then on.
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(sync_mu_);
    queued = !queued_notify_.empty() || generation <= stale_generation_;
    // Kept for FinishSync, which may still complete the sync if the queued notifications turn out
    // to be covered.
    last_answer_final_ = finished && stored_ok;
  }
  // A notification queued meanwhile may announce what this answer lacks.
  if (finished && stored_ok && !queued) {
    std::lock_guard<std::mutex> lock(complete_mu_);
    complete_ = true;
  }
  EndSync(generation, !stored_ok);
  // A page that moved no mark would be asked for again unchanged.
  return stored_ok && !finished && n > 0 && raised;
}

void CMessageSync::FinishSync(uint64_t generation, int code, bool more) {
  if (code != rc::kOk) {
    ProtoLog("P-code-C;;;sync_msg;;;%d", code);
    // A lost answer (time-out, link gone) must not hold the next pull back.
    EndSync(generation, true);
    return;
  }
  if (more) {
    // HandleSyncAnswer has ended this generation, so the slot is free and the next page starts
    // from the marks this one raised.
    StartSync(false, 0);
    return;
  }
  int64_t newest = 0;
  bool final_answer = false;
  bool stale = false;
  {
    std::lock_guard<std::mutex> lock(sync_mu_);
    // Asked before a stream drop: a pull asked after it brings what it held
    // (and answers for any notification queued meanwhile).
    stale = generation <= stale_generation_;
    if (!stale) {
      if (queued_notify_.empty()) return;
      final_answer = last_answer_final_;
      newest = *std::max_element(queued_notify_.begin(), queued_notify_.end());
      // The whole queue can go: either the marks reach the newest time, and so the earlier ones
      // too, or the pull below answers for them all.
      queued_notify_.clear();
    }
  }
  if (stale) {
    StartSync(false, 0);
    return;
  }
  const MessageStore::SyncMarks marks = ctx_->store->GetSyncMarks();
  // One mark is enough: with 300 and 500 queued, a sync time of 450 and a send time of 520 count
  // as having reached 500.
  if (marks.sync_time >= newest || marks.send_time >= newest) {
    // A final answer that reached every announced time completes the sync.
    if (final_answer) {
      std::lock_guard<std::mutex> lock(complete_mu_);
      complete_ = true;
    }
    return;
  }
  StartSync(false, 0);
}

// ---- Chatrooms -------------------------------------------------------------

void CMessageSync::MarkChatroomJoined(const std::string& room) {
  std::lock_guard<std::mutex> lock(rooms_mu_);
  rooms_[room].quit = false;
}

void CMessageSync::MarkChatroomQuit(const std::string& room) {
  std::lock_guard<std::mutex> lock(rooms_mu_);
  // The entry is kept, not erased, so that OnNotify can see the quit flag and ignore late
  // notifications. Clearing pending lets a pull after joining again start at once.
  Room& r = rooms_[room];
  r.quit = true;
  r.queued.clear();
  r.pending = false;
}

int64_t CMessageSync::ChatroomLastPull(const std::string& room) {
  std::lock_guard<std::mutex> lock(rooms_mu_);
  // find is used so that asking about an unknown room does not create an entry for it.
  auto it = rooms_.find(room);
  return it != rooms_.end() ? it->second.last_pull : 0;
}

void CMessageSync::ClearJoinedChatrooms() {
  std::lock_guard<std::mutex> lock(rooms_mu_);
  // This forgets the quit flags, pull times and queues along with the rooms.
  rooms_.clear();
}

void CMessageSync::PullChatroom(const std::string& room, int64_t time, bool reset, int32_t count) {
  bool run = false;
  {
    std::lock_guard<std::mutex> lock(rooms_mu_);
    Room& r = rooms_[room];
    // Gives up on a pull still marked as out, which is how Tick gets past one that was never
    // answered.
    if (reset) r.pending = false;
    if (r.pending) {
      ProtoLog("P-reason-C;;;pull_chrm;;;pending:%s", room.c_str());
    } else {
      r.pending = true;
      run = true;
    }
    // Set even when a pull is already out, so Tick counts its wait from the latest request.
    r.last_pull_start = ctx_->Steady();
  }
  if (!run) return;
  ProtoLog("P-reason-C;;;chrm_msg;;;time:%lld,count:%d", static_cast<long long>(time), count);
  LaunchCommand(ctx_, std::make_unique<CChatMessageCommand>(room, time, count));
}

void CMessageSync::HandleChatroomAnswer(const std::string& room, const std::string& answer) {
  std::unique_ptr<Message> page;
  int code = ParsePayload("HistoryMessagesO", answer, &page);
  if (code == rc::kOk && RepeatedCount(*page, "list") > kMaxAnswerEntries) code = rc::kEncodeFailed;
  if (code != rc::kOk) {
    ProtoLog("P-code-C;;;chrm_msg;;;%d", code);
    // The room stays pending. Notifications that follow are queued behind it, and Tick repeats the
    // pull with a reset once kChatroomRetryAfterMs has passed.
    return;
  }
  const int n = RepeatedCount(*page, "list");
  const int64_t answer_time = IntField(*page, "syncTime");
  ProtoLog("P-reason-C;;;chrm_msg;;;time:%lld,size:%d", static_cast<long long>(answer_time), n);
  // Chatroom pages leave the global sync marks alone; how far a room has been read is kept in its
  // own last_pull.
  Batch b;
  if (ctx_->store->BeginTransaction()) {
    b = StoreBatch(*page);
    const bool alive = ctx_->store->InTransaction();
    b.committed = ctx_->store->CommitTransaction() && alive;
  }
  if (!b.committed) b.kept.clear();
  const std::vector<SyncedMessage>& kept = b.kept;
  // Chatroom messages are never counted as unread, so the counted remainder is always 0.
  for (size_t i = 0; i < kept.size(); ++i)
    Deliver(kept[i], static_cast<int>(kept.size() - i - 1), IsOffline(kept[i].sent_time), false, 0);
  std::lock_guard<std::mutex> lock(rooms_mu_);
  Room& r = rooms_[room];
  // The pull time may not pass an entry that is not stored: the next pull
  // of the room starts before it.
  if (b.committed && !b.entry_failed) r.last_pull = answer_time;
  // Cleared here so that FinishChatroom, which pulls without a reset, finds the room free.
  r.pending = false;
}

void CMessageSync::FinishChatroom(const std::string& room, int code) {
  if (code != rc::kOk) {
    ProtoLog("P-code-C;;;chrm_msg;;;%d", code);
    return;
  }
  // The room's state is copied under the lock because the store is asked between this look and the
  // next change.
  int64_t last_pull = 0, newest_queued = 0;
  bool quit = false;
  int repulls = 0;
  {
    std::lock_guard<std::mutex> lock(rooms_mu_);
    auto it = rooms_.find(room);
    if (it == rooms_.end() || it->second.queued.empty()) return;
    last_pull = it->second.last_pull;
    quit = it->second.quit;
    repulls = it->second.repulls;
    newest_queued = *std::max_element(it->second.queued.begin(), it->second.queued.end());
  }
  const int64_t stored = NewestReceived(room);
  // Either value can be ahead: last_pull stays behind after a failed entry, while the store also
  // holds messages that came by push.
  const int64_t later = std::max(last_pull, stored);
  ProtoLog("P-reason-C;;;check_chrmq;;;sync:%lld,pull:%lld", static_cast<long long>(stored),
           static_cast<long long>(last_pull));
  ProtoLog("P-reason-C;;;check_chrmq;;;tid:%s,q:%lld", room.c_str(),
           static_cast<long long>(newest_queued));
  // A queued time the answers never reach (a server clock ahead, a message
  // the room does not keep) would be pulled for without end.
  if (quit || later >= newest_queued || repulls >= kMaxChatroomRepulls) {
    ProtoLog("P-reason-C;;;check_chrmq;;;quit:%d,q:%lld,p:%lld", quit ? 1 : 0,
             static_cast<long long>(newest_queued), static_cast<long long>(later));
    std::lock_guard<std::mutex> lock(rooms_mu_);
    Room& r = rooms_[room];
    r.queued.clear();
    r.repulls = 0;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(rooms_mu_);
    // Counts the pulls made for the queued times. With 900 queued and 800 reached, the room is
    // pulled from 800 again until it reaches 900 or the count hits kMaxChatroomRepulls; both
    // endings set the count back to 0.
    ++rooms_[room].repulls;
  }
  PullChatroom(room, later, false);
}

void CMessageSync::PullPublicAccounts() {
  LaunchCommand(ctx_, std::make_unique<CAccountCommand>());
}

}  // namespace VeskCloud
