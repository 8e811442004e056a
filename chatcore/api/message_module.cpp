/*
 * Turns sends, synced records, user statuses and log lines into events and runs the registered
 * listeners for them. A send builds content from JSON, saves a local row if its type asks for one,
 * files its callbacks in the registry under a new requestSeq, and launches an engine command whose
 * completion returns through onSendResult. Raise then wraps the outcome in a NotifyMsgEvent, and
 * handleEvent picks the listener list by kind. Chatrooms are remembered in rooms_ once a join
 * succeeds, and onConnected launches a new join for each one still there.
 */
#include "chatcore/api/message_module.h"

#include <algorithm>
#include <memory>

#include "chatcore/api/api_constants.h"
#include "chatcore/engine/message_commands.h"
#include "chatcore/engine/query_commands.h"
#include "chatcore/model/content_registry.h"
#include "chatcore/model/thumbnail.h"
#include "chatcore/platform/log.h"
#include "chatcore/platform/platform.h"
#include "chatcore/protocol/result_codes.h"
#include "chatcore/store/message_store.h"

namespace VeskIM {

namespace rc = VeskCloud::rc;

namespace {

constexpr const char* kTag = "MessageModule";

// Owns copies of the message and strings, so the raising code's arguments may go away before
// run(). The module is held by plain pointer and must outlive the event.
class NotifyMsgEvent final : public MainLoopRunnable {
 public:
  NotifyMsgEvent(MessageModule* module, int32_t kind, Message message, int32_t value,
                 std::string userId = {}, std::string status = {}, std::string line = {})
      : module_(module),
        kind_(kind),
        message_(std::move(message)),
        value_(value),
        user_id_(std::move(userId)),
        status_(std::move(status)),
        line_(std::move(line)) {}
  void run() override { module_->handleEvent(kind_, message_, value_, user_id_, status_, line_); }

 private:
  MessageModule* module_;
  int32_t kind_;
  Message message_;
  int32_t value_;
  std::string user_id_, status_, line_;
};

// Each kind fills only the fields its handler reads: a log line uses `line` and `value`, a user
// status uses `userId` and `status`, and the message kinds use `message` and `value`.
void Raise(MessageModule* module, int32_t kind, const Message& message, int32_t value,
           std::string userId = {}, std::string status = {}, std::string line = {}) {
  GetPlatform().runEvent(std::make_unique<NotifyMsgEvent>(
      module, kind, message, value, std::move(userId), std::move(status), std::move(line)));
}

// Counts bytes, not characters. Both ends count: sizes 1 to max pass, while 0 and max + 1 fail.
bool InRange(const std::string& s, size_t max) { return !s.empty() && s.size() <= max; }

}  // namespace

// ---- SendRegistry -----------------------------------------------------------

void SendRegistry::Add(Record record) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.push_back(std::move(record));
}

// Search and removal happen under one lock, so two threads asking for the same requestSeq cannot
// both get the record.
std::optional<SendRegistry::Record> SendRegistry::Take(int32_t requestSeq) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->requestSeq != requestSeq) continue;
    // Moved out before erase, which destroys the element and invalidates the iterator.
    Record r = std::move(*it);
    records_.erase(it);
    return r;
  }
  return std::nullopt;
}

// Returns a copy, so the caller can use it after the lock is released while the record stays for a
// later Take.
std::optional<SendRegistry::Record> SendRegistry::Peek(int32_t requestSeq) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Record& r : records_)
    if (r.requestSeq == requestSeq) return r;
  return std::nullopt;
}

size_t SendRegistry::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return records_.size();
}

// ---- MessageModule -----------------------------------------------------------

MessageModule::MessageModule(const VeskCloud::EngineContext* context, SendRegistry* registry)
    : ctx_(context), registry_(registry) {}

std::string MessageModule::currentUserId() const {
  if (ctx_ == nullptr || ctx_->client == nullptr) return std::string();
  return ctx_->client->current_user_id();
}

// Checks the arguments, then the store, then the client, and returns -1 at the first that fails,
// with nothing written. Callers start their id at 0 and skip this call for content that is not
// persisted, so there 0 means "not stored" and -1 means "refused".
int64_t MessageModule::saveLocal(int32_t type, const std::string& targetId,
                                 const std::string& objectName, const std::string& senderId,
                                 const std::string& encoded, const std::string& searchable) {
  // The sender has only an upper limit: an empty senderId passes, unlike an empty target or object
  // name.
  if (!InRange(targetId, kMaxTargetIdBytes) || !InRange(objectName, kMaxStoredObjectNameBytes) ||
      senderId.size() > kMaxTargetIdBytes) {
    Log(kLogError, kTag, "P-reason-C;;;save_msg;;;parameter invalid");
    return -1;
  }
  if (ctx_ == nullptr || ctx_->store == nullptr || !ctx_->store->IsOpen()) {
    Log(kLogError, kTag, "P-reason-C;;;save_msg;;;db not open");
    return -1;
  }
  if (ctx_->client == nullptr) {
    Log(kLogError, kTag, "P-reason-C;;;save_msg;;;client uninitialized");
    return -1;
  }
  MessageStore::SaveArgs a;
  a.target_id = targetId;
  a.type = type;
  a.object_name = objectName;
  a.sender_id = senderId;
  a.content = encoded;
  a.direction = MessageStore::kSent;
  // The row is written before any command is launched, so its first status comes from the
  // connection at this moment: sending when connected, failed when not. Rows written by insert get
  // theirs the same way.
  a.send_status = ctx_->client->connected() ? kSentSending : kSentFailed;
  a.read_flag = 1;
  a.send_time = ctx_->Now();
  // Copied rather than read again, so both times of a new row are equal.
  a.receive_time = a.send_time;
  a.searchable = searchable;
  return ctx_->store->SaveMessage(a);
}

// Runs on the caller's thread up to LaunchCommand. Refusals are decided only after the registry
// record exists, so they take the same route as a later outcome: onSendResult, Raise, then the
// listeners.
Message MessageModule::send(int32_t type, const std::string& targetId,
                            const std::string& objectName, const std::string& contentJson,
                            const std::string& pushContent, const std::string& pushData,
                            SendOutcomeFn progress, SendOutcomeFn success, SendOutcomeFn failure) {
  std::unique_ptr<MessageContent> content =
      getMessageContentByObjNameForUnity(objectName, contentJson);
  Log(kLogDebug, kTag, "send message conversationType(%d), targetId(%s), contentType(%s)", type,
      targetId.c_str(), objectName.c_str());
  // Media not yet uploaded travels with its thumbnail, and the local copy
  // keeps a file of it.
  if (content && needsThumbnailBeforeSend(*content))
    ensureThumbnail(static_cast<MediaMessageContent&>(*content));
  // Encoded once, after the thumbnail step, so the local row and the engine command carry the same
  // string.
  const std::string encoded = content ? content->encode() : std::string();
  // Without content or a factory the flags stay 0: nothing is saved and delivery is normal, but
  // the message still goes on to the checks and the command below.
  MessageContentFactory* factory = content ? content->getFactory() : nullptr;
  const int32_t flags = factory ? factory->getPersistentFlag() : 0;
  int64_t id = 0;
  if (factory != nullptr) {
    if ((flags & kContentPersisted) != 0)
      id = saveLocal(type, targetId, objectName, currentUserId(), encoded,
                     content->getSearchableWord());
  } else {
    Log(kLogError, kTag, "error, unregister message type(%s)", objectName.c_str());
  }

  Message m;
  m.conversationType = type;
  m.targetId = targetId;
  m.direction = kDirectionSend;
  m.senderUserId = currentUserId();
  m.content = std::move(content);
  // Narrowed from the 64-bit row id. A refused save shows up here as -1, content that is not
  // persisted as 0.
  m.messageId = static_cast<int32_t>(id);
  m.status = kSentSending;
  {
    // Sends may come from several threads, and the lock keeps two of them from getting the same
    // number. The first send gets 0, the next 1.
    std::lock_guard<std::mutex> lock(seq_mu_);
    m.requestSeq = next_seq_++;
  }
  // Must come before `done` can run: an outcome may arrive inside this call or on another thread
  // before send returns, and its callbacks are matched through this record.
  registry_->Add({m, m.requestSeq, progress, success, failure});

  // Copies of `done` share this one Message instead of each copying it. The lambda also captures
  // `this`, so the module must outlive the command.
  auto held = std::make_shared<Message>(m);
  Log(kLogDebug, kTag, "before send");
  const int32_t mode = (flags & kContentStatus) != 0 ? kDeliveryStatusOnly : kDeliveryNormal;
  const bool mention = m.content && m.content->mentionedInfo.type != 0;
  Log(kLogDebug, kTag, mention ? "mentioned message" : "not mentioned message");
  Log(kLogDebug, kTag, "send message content %s", encoded.c_str());

  auto done = [this, held](int code, const std::string& uid, int64_t time) {
    onSendResult(*held, code, uid, time);
  };
  // A targetId of kMaxTargetIdBytes + 1 bytes ends here: `done` runs on this thread, so the
  // failure event is raised before send returns. The object name limit is a different constant
  // from the one saveLocal checks.
  if (!InRange(targetId, kMaxTargetIdBytes) || !InRange(objectName, kMaxObjectNameBytes)) {
    done(rc::kInvalidArgument, std::string(), 0);
  } else if (ctx_ == nullptr || ctx_->client == nullptr) {
    done(rc::kNotInitialized, std::string(), 0);
  } else {
    VeskCloud::SendMessageArgs args;
    args.target_id = targetId;
    args.type = type;
    args.delivery_mode = mode;
    args.object_name = objectName;
    args.content = encoded;
    args.push_text = pushContent;
    args.app_data = pushData;
    // Only a real row id is passed on: 57 stays 57, while -1 (save refused) and 0 (not stored)
    // both become 0.
    args.local_id = id > 0 ? id : 0;
    args.mention = mention;
    VeskCloud::LaunchCommand(ctx_,
                             std::make_unique<VeskCloud::CMessageCommand>(std::move(args), done));
  }
  // The status is still kSentSending even if the send has already failed, because onSendResult
  // changes its own copy.
  return m;
}

// Shares the content and save steps with send but takes no requestSeq, files no registry record,
// launches no command and raises no event. With an unregistered type the message is still
// returned, with messageId 0.
Message MessageModule::insert(int32_t type, const std::string& targetId,
                              const std::string& senderId, const std::string& objectName,
                              const std::string& contentJson) {
  std::unique_ptr<MessageContent> content =
      getMessageContentByObjNameForUnity(objectName, contentJson);
  MessageContentFactory* factory = content ? content->getFactory() : nullptr;
  int64_t id = 0;
  if (factory == nullptr) {
    Log(kLogError, "Storage", "error, unregister message type(%s)", objectName.c_str());
  } else if ((factory->getPersistentFlag() & kContentPersisted) != 0) {
    id = saveLocal(type, targetId, objectName, senderId, content->encode(),
                   content->getSearchableWord());
  }
  Message m;
  m.conversationType = type;
  m.targetId = targetId;
  m.content = std::move(content);
  m.messageId = static_cast<int32_t>(id);
  m.senderUserId = senderId;
  m.status = kSentSending;
  m.direction = kDirectionSend;
  return m;
}

// Fills in uid and time only on success. rc::IsSuccess decides rather than a comparison with 0,
// and the code is passed to the listener either way.
void MessageModule::onSendResult(const Message& message, int code, const std::string& uid,
                                 int64_t time) {
  Message m = message;
  if (rc::IsSuccess(code)) {
    m.messageUid = uid;
    m.sentTime = time;
    m.status = kSentSent;
    Raise(this, kNotifySendSucceeded, m, code);
  } else {
    m.status = kSentFailed;
    Raise(this, kNotifySendFailed, m, code);
  }
}

// ---- Chatrooms ----------------------------------------------------------------

int32_t MessageModule::ClampChatroomCount(int32_t count) {
  return std::clamp(count, kChatroomCountMin, kChatroomCountMax);
}

// Refusals reach `done` on the caller's thread before this returns; otherwise it runs when the
// command finishes.
void MessageModule::joinChatroom(const std::string& room, int32_t count, bool existing,
                                 ResultFn done) {
  if (room.empty()) {
    Log(kLogWarning, kTag, "chatroomId is empty");
    if (done) done(rc::kInvalidArgument);
    return;
  }
  if (ctx_ == nullptr || ctx_->client == nullptr) {
    if (done) done(rc::kNotInitialized);
    return;
  }
  auto listener = [this, room, done](int code) {
    if (rc::IsSuccess(code)) {
      // The lock ends with this block, before `done` runs: rooms_mu_ is not recursive, and `done`
      // may call joinedChatrooms or quitChatroom. The room is already in the set by then.
      std::lock_guard<std::mutex> lock(rooms_mu_);
      rooms_.insert(room);
    }
    if (done) done(code);
  };
  VeskCloud::LaunchCommand(ctx_, std::make_unique<VeskCloud::CJoinChatroomCommand>(
                                     room, ClampChatroomCount(count), existing, false, listener));
}

// Forgets the room first, whatever the command's result, so a reconnect after a failed quit does
// not join it again.
void MessageModule::quitChatroom(const std::string& room, ResultFn done) {
  {
    std::lock_guard<std::mutex> lock(rooms_mu_);
    rooms_.erase(room);
  }
  if (room.empty()) {
    if (done) done(rc::kInvalidArgument);
    return;
  }
  if (ctx_ == nullptr || ctx_->client == nullptr) {
    if (done) done(rc::kNotInitialized);
    return;
  }
  VeskCloud::LaunchCommand(
      ctx_, std::make_unique<VeskCloud::CQuitChatroomCommand>(room, std::move(done)));
}

// Returns a copy, so callers can loop over it without holding rooms_mu_.
std::set<std::string> MessageModule::joinedChatrooms() {
  std::lock_guard<std::mutex> lock(rooms_mu_);
  return rooms_;
}

void MessageModule::onSignedOut() {
  std::lock_guard<std::mutex> lock(rooms_mu_);
  rooms_.clear();
}

void MessageModule::onConnected() {
  if (ctx_ == nullptr || ctx_->client == nullptr) return;
  // Loops over a copy, so the lock is not held while commands launch. The count of 0 is passed
  // without ClampChatroomCount, and with a null listener the result does not change rooms_.
  for (const std::string& room : joinedChatrooms()) {
    VeskCloud::LaunchCommand(
        ctx_, std::make_unique<VeskCloud::CJoinChatroomCommand>(room, 0, true, true, nullptr));
  }
}

// ---- Listener lists ------------------------------------------------------------

template <class L>
void MessageModule::Prune(std::vector<Entry<L>>& list) {
  list.erase(std::remove_if(list.begin(), list.end(), [](const Entry<L>& e) { return e.removed; }),
             list.end());
}

// Remove only marks entries, because a listener may remove itself from inside its own callback,
// where erasing would shift the list under the running loop. Prune drops the marked entries at the
// next event. Adding a listener twice makes two entries, and one Remove marks both. Calls from
// another thread wait until a running dispatch releases the lock.
#define LUMORA_LISTENER_PAIR(Add, Remove, Type, list, mu) \
  void MessageModule::Add(Type* l) {                      \
    if (l == nullptr) return;                             \
    std::lock_guard<std::recursive_mutex> lock(mu);       \
    list.push_back({l, false});                           \
  }                                                       \
  void MessageModule::Remove(Type* l) {                   \
    std::lock_guard<std::recursive_mutex> lock(mu);       \
    for (auto& e : list)                                  \
      if (e.listener == l) e.removed = true;              \
  }
LUMORA_LISTENER_PAIR(addMessageListener, removeMessageListener, MessageListener, message_listeners_,
                     mutex_)
LUMORA_LISTENER_PAIR(addUserStatusListener, removeUserStatusListener, UserStatusListener,
                     status_listeners_, mutex_)
LUMORA_LISTENER_PAIR(addLogListener, removeLogListener, LogListener, log_listeners_, log_mu_)
#undef LUMORA_LISTENER_PAIR

// ---- Engine side --------------------------------------------------------------

Message MessageModule::FromSynced(const VeskCloud::SyncedMessage& s) {
  Message m;
  m.conversationType = s.type;
  m.targetId = s.target_id;
  m.direction = s.sent_by_me ? kDirectionSend : kDirectionReceive;
  m.senderUserId = s.sender_id;
  // The field has two meanings: a send status for the user's own messages, a read status for
  // received ones. Check direction before reading it.
  m.status = s.sent_by_me ? s.send_status : s.read_status;
  m.sentTime = s.sent_time;
  m.content = getMessageContentByObjName(s.object_name, s.content);
  m.messageId = static_cast<int32_t>(s.id);
  m.messageUid = s.uid;
  return m;
}

void MessageModule::OnMessage(const VeskCloud::SyncedMessage& message, int left, bool, bool, int) {
  Log(kLogDebug, kTag, "received message, left(%d)", left);
  Raise(this, kNotifyReceived, FromSynced(message), left);
}

void MessageModule::onUserStatus(const std::string& userId, const std::string& status) {
  Log(kLogDebug, kTag, "OnStatusReceived:%s,%s\n", userId.c_str(), status.c_str());
  Raise(this, kNotifyUserStatus, Message(), 0, userId, status);
}

void MessageModule::onLogLine(const std::string& line, int32_t level) {
  // The "%s" keeps percent signs in the line from being read as a format. `level` does not affect
  // this entry; it only goes to the listeners.
  Log(kLogError, "protocol", "%s", line.c_str());
  Raise(this, kNotifyLogLine, Message(), level, {}, {}, line);
}

void MessageModule::handleEvent(int32_t kind, const Message& message, int32_t value,
                                const std::string& userId, const std::string& status,
                                const std::string& line) {
  if (kind == kNotifyLogLine) {
    std::lock_guard<std::recursive_mutex> lock(log_mu_);
    Prune(log_listeners_);
    // Uses an index and reads size() each time because a listener may add another during its
    // callback, and push_back can invalidate iterators. An entry added this way also gets the
    // current event.
    for (size_t i = 0; i < log_listeners_.size(); ++i)
      if (!log_listeners_[i].removed) log_listeners_[i].listener->onLogLine(line, value);
    return;
  }
  Log(kLogDebug, kTag, "handle event %d", kind);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  switch (kind) {
    case kNotifySendProgress:
    case kNotifySendSucceeded:
    case kNotifySendFailed:
    case kNotifyReceived:
      Prune(message_listeners_);
      for (size_t i = 0; i < message_listeners_.size(); ++i) {
        MessageListener* l = message_listeners_[i].listener;
        // Checked at each step, not just by Prune, so a listener removed by an earlier one in this
        // same loop is skipped.
        if (message_listeners_[i].removed) continue;
        if (kind == kNotifySendProgress) l->onSendProgress(message, value);
        if (kind == kNotifySendSucceeded) l->onSendSucceeded(message, value);
        if (kind == kNotifySendFailed) l->onSendFailed(message, value);
        if (kind == kNotifyReceived) l->onReceived(message, value);
      }
      return;
    case kNotifyUserStatus:
      Prune(status_listeners_);
      for (size_t i = 0; i < status_listeners_.size(); ++i)
        if (!status_listeners_[i].removed)
          status_listeners_[i].listener->onUserStatus(userId, status);
      return;
    default:
      return;
  }
}

}  // namespace VeskIM
