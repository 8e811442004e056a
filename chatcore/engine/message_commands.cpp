/*
 * Builds the publish for sending or recalling a message and settles its outcome. Prepare turns the
 * arguments into payload fields, topic, QoS and target; OnFinish takes the result, UID and server
 * time, updates the message's local row through SettleLocalCopy and then tells the caller.
 * OnPrepareFailed reports with an empty UID instead. A send may also raise the send-sync mark that
 * the pulls in message_sync.cpp start from, so the row and the mark have to be written together; a
 * recall passes no mark.
 */
#include "chatcore/engine/message_commands.h"

#include "chatcore/engine/engine_constants.h"
#include "chatcore/engine/message_sync.h"
#include "chatcore/engine/payload_fields.h"
#include "chatcore/engine/type_registry.h"
#include "chatcore/model/message.h"
#include "chatcore/protocol/protocol_log.h"
#include "chatcore/protocol/result_codes.h"
#include "chatcore/store/message_store.h"

namespace VeskCloud {

namespace {

// Types without a case fall back to "ppMsg". TypeFromTopic in message_sync.cpp matches the start
// of these names to get the type back, so a renamed or added base has to be matched there too.
const char* TopicBase(int32_t type) {
  switch (type) {
    case VeskIM::kConversationDiscussion:
      return "pdMsg";
    case VeskIM::kConversationGroup:
      return "pgMsg";
    case VeskIM::kConversationChatroom:
      return "chatMsg";
    case VeskIM::kConversationCustomerService:
      return "pcMsg";
    case VeskIM::kConversationPublicService:
      return "pmcMsg";
    case VeskIM::kConversationAppPublicService:
      return "pmpMsg";
    case kConversationPrivateRoom:
      return "prMsg";
    default:
      return "ppMsg";
  }
}

// Marks the local copy sent or failed; returns the time the caller reports.
// A send-sync mark (`mark_time` above 0) is raised in the same transaction
// that marks the copy sent, and only when that succeeded: a crash or a
// failed update in between must not leave the mark past a copy that still
// reads as sending (it would be failed at the next start and never pulled).
int64_t SettleLocalCopy(VeskIM::MessageStore* store, int64_t local_id, int code,
                        const std::string& uid, int64_t time, int64_t mark_time) {
  // Without a local row there is nothing the mark must agree with, so it is raised on its own,
  // outside a transaction.
  if (local_id <= 0) {
    if (mark_time > 0) store->SetSendSyncTime(mark_time);
    return time;
  }
  if (rc::IsSuccess(code)) {
    // If no transaction opens, neither the row nor the mark is touched, which keeps the two in
    // step.
    if (!store->BeginTransaction()) return time;
    const bool marked = store->MarkSent(local_id, uid, time);
    // A failed statement can end the transaction; a mark written after that would commit by
    // itself, so the transaction is checked again here.
    if (marked && mark_time > 0 && store->InTransaction()) store->SetSendSyncTime(mark_time);
    store->CommitTransaction();
    return time;
  }
  store->MarkFailed(local_id, uid);
  // Both callers pass time 0 on failure, so the row's own send time is reported instead.
  return store->GetSendTime(local_id);
}

}  // namespace

// For example, a group message gives "pgMsgS" in kDeliveryStatus mode and "pgMsgP" in other modes.
// Chatrooms use the bare "chatMsg" in place of a "P" form, and the two public service bases take
// "N" whatever the mode, so they go out at least once.
std::string MessageTopic(int32_t type, int32_t mode) {
  const std::string base = TopicBase(type);
  if (base == "chatMsg") return mode == kDeliveryStatus ? base + "S" : base;
  if (base == "pmpMsg" || base == "pmcMsg") return base + "N";
  return base + (mode == kDeliveryStatus ? "S" : "P");
}

int MessageTopicQos(const std::string& topic) {
  // back() is undefined on an empty string, hence the test before it; an empty topic gets
  // kQosAtLeastOnce.
  return !topic.empty() && topic.back() == 'S' ? kQosAtMostOnce : kQosAtLeastOnce;
}

// ---- Send ------------------------------------------------------------------

CMessageCommand::CMessageCommand(SendMessageArgs args, SendMessageCallback callback)
    : CCommand("send_msg"), args_(std::move(args)), callback_(std::move(callback)) {}

int CMessageCommand::Prepare(Request* out) {
  const size_t limit =
      args_.object_name == kVoiceObjectName ? kMaxVoiceContentBytes : kMaxContentBytes;
  // The limit itself is already too large: the longest content let through is limit - 1 bytes. The
  // size counts bytes, not characters.
  if (args_.content.size() >= limit) {
    ProtoLog("P-reason-C;;;send_msg;;;size>%u", static_cast<unsigned>(limit));
    return rc::kContentTooLarge;
  }
  int64_t session = context().types->Flags(args_.object_name);
  // The bit is added, not or-ed, so this relies on the registered flags of a type not containing
  // it already.
  if (args_.mention) session += kSessionMentionBit;
  std::vector<PayloadField> fields;
  // The 8 leaves room for the fields besides "users": three that are always sent, pushText,
  // appData, the two of a command type, and the closing one.
  fields.reserve(args_.user_ids.size() + 8);
  auto add = [&fields](const char* name, PayloadValue value) {
    fields.push_back(PayloadField{name, std::move(value)});
  };
  add("classname", args_.object_name);
  add("sessionId", session);
  add("content", args_.content);
  if (!args_.push_text.empty()) add("pushText", args_.push_text);
  if (!args_.app_data.empty()) add("appData", args_.app_data);
  if (args_.type == VeskIM::kConversationDiscussion || args_.type == VeskIM::kConversationGroup) {
    // The field is repeated once per id. For other conversation types user_ids is ignored.
    for (const std::string& id : args_.user_ids) add("users", id);
  }
  // A command type carries the time and UID of the last command recorded for the same target, type
  // and object name. OnFinish below and the pulls and pushes in message_sync.cpp write that
  // record.
  if (context().types->IsCommandType(args_.object_name)) {
    std::string uid;
    int64_t time = 0;
    if (context().store->GetCommand(args_.target_id, args_.type, args_.object_name, &uid, &time) &&
        time > 0) {
      add("sendTime", time);
      add("msgUid", uid);
    }
  }
  fields.push_back({"i9", int64_t{0}});
  out->query = false;
  out->topic = MessageTopic(args_.type, args_.delivery_mode);
  // QoS is read off the finished topic, so the topic has to be set first.
  out->qos = MessageTopicQos(out->topic);
  out->target = args_.target_id;
  return BuildPayload("UpStreamMessage", fields, &out->payload);
}

void CMessageCommand::OnFinish() {
  int64_t time = 0;
  int64_t mark_time = 0;
  if (rc::IsSuccess(result())) {
    time = server_time() != 0 ? server_time() : context().Now();
    // Only the server's time may move the mark: the local clock (a QoS 0
    // send has no acknowledgement) could pass messages not yet pulled.
    if (server_time() != 0 && context().sync != nullptr && context().sync->sync_complete())
      mark_time = server_time();
  } else {
    ProtoLog("P-code-C;;;send_msg;;;%d", result());
  }
  // Inside a read's burst the settling joins its transaction and the result
  // is reported after that commit, as it would be after its own.
  StoreBurst* burst = context().sync != nullptr ? &context().sync->burst() : nullptr;
  const bool in_burst = burst != nullptr && burst->Join();
  const int64_t reported =
      SettleLocalCopy(context().store, args_.local_id, result(), message_uid(), time, mark_time);
  // A failed send leaves time at 0 and so does not replace the record that the next Prepare
  // attaches.
  if (context().types->IsCommandType(args_.object_name) && !message_uid().empty() && time > 0)
    context().store->SetCommand(args_.target_id, args_.type, args_.object_name, message_uid(),
                                time);
  if (!callback_) return;
  if (!in_burst) {
    callback_(result(), message_uid(), reported);
    return;
  }
  // The lambda owns the callback and copies of the values, so it needs nothing from this command
  // when it runs later. It reports the send result whether or not the burst committed.
  burst->Defer([callback = std::move(callback_), code = result(), uid = message_uid(),
                reported](bool) { callback(code, uid, reported); });
}

void CMessageCommand::OnPrepareFailed(int code) {
  int64_t time = 0;
  if (args_.local_id > 0) {
    // The row is marked failed before its send time is read for the report; without a local row
    // the reported time is 0.
    context().store->MarkFailed(args_.local_id, std::string());
    time = context().store->GetSendTime(args_.local_id);
  }
  if (callback_) callback_(code, std::string(), time);
}

// ---- Recall ----------------------------------------------------------------

CRecallMessageCommand::CRecallMessageCommand(RecallArgs args, GeneralPublicAckListener listener)
    : CCommand("recall_msg"), args_(std::move(args)), listener_(std::move(listener)) {}

int CRecallMessageCommand::Prepare(Request* out) {
  std::vector<PayloadField> fields = {
      {"classname", args_.object_name},
      {"sessionId", int64_t{context().types->Flags(args_.object_name)}},
      {"content", args_.content}};
  if (!args_.push_text.empty()) fields.push_back({"pushText", args_.push_text});
  out->query = false;
  out->topic = "recallMsg";
  out->qos = kQosAtLeastOnce;
  // The publish goes to the user's own id; args_.target_id is not used here.
  out->target = user_id();
  return BuildPayload("UpStreamMessage", fields, &out->payload);
}

void CRecallMessageCommand::OnFinish() {
  LogCodeIfFailed();
  int64_t time = 0;
  if (rc::IsSuccess(result())) time = server_time() != 0 ? server_time() : context().Now();
  const int64_t reported =
      SettleLocalCopy(context().store, args_.local_id, result(), message_uid(), time, 0);
  // For a failed recall, reported is the send time of the local row, or 0 when there is no row.
  if (listener_) listener_(result(), message_uid(), result() == rc::kOk ? time : reported);
}

void CRecallMessageCommand::OnPrepareFailed(int code) {
  if (listener_) listener_(code, std::string(), 0);
}

}  // namespace VeskCloud
