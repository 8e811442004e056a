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
int64_t SettleLocalCopy(VeskIM::MessageStore* store, int64_t local_id, int code,
                        const std::string& uid, int64_t time) {
  if (local_id <= 0) return time;
  if (rc::IsSuccess(code)) {
    store->MarkSent(local_id, uid, time);
    return time;
  }
  store->MarkFailed(local_id, uid);
  return store->GetSendTime(local_id);
}

}  // namespace

std::string MessageTopic(int32_t type, int32_t mode) {
  const std::string base = TopicBase(type);
  if (base == "chatMsg") return mode == kDeliveryStatus ? base + "S" : base;
  if (base == "pmpMsg" || base == "pmcMsg") return base + "N";
  return base + (mode == kDeliveryStatus ? "S" : "P");
}

int MessageTopicQos(const std::string& topic) {
  return !topic.empty() && topic.back() == 'S' ? kQosAtMostOnce : kQosAtLeastOnce;
}

// ---- Send ------------------------------------------------------------------

CMessageCommand::CMessageCommand(SendMessageArgs args, SendMessageCallback callback)
    : CCommand("send_msg"), args_(std::move(args)), callback_(std::move(callback)) {}

int CMessageCommand::Prepare(Request* out) {
  const size_t limit =
      args_.object_name == kVoiceObjectName ? kMaxVoiceContentBytes : kMaxContentBytes;
  if (args_.content.size() >= limit) {
    ProtoLog("P-reason-C;;;send_msg;;;size>%u", static_cast<unsigned>(limit));
    return rc::kContentTooLarge;
  }
  int64_t session = context().types->Flags(args_.object_name);
  if (args_.mention) session += kSessionMentionBit;
  std::vector<PayloadField> fields = {
      {"classname", args_.object_name}, {"sessionId", session}, {"content", args_.content}};
  if (!args_.push_text.empty()) fields.push_back({"pushText", args_.push_text});
  if (!args_.app_data.empty()) fields.push_back({"appData", args_.app_data});
  if (args_.type == VeskIM::kConversationDiscussion || args_.type == VeskIM::kConversationGroup) {
    for (const std::string& id : args_.user_ids) fields.push_back({"users", id});
  }
  if (context().types->IsCommandType(args_.object_name)) {
    std::string uid;
    int64_t time = 0;
    if (context().store->GetCommand(args_.target_id, args_.type, args_.object_name, &uid, &time) &&
        time > 0) {
      fields.push_back({"sendTime", time});
      fields.push_back({"msgUid", uid});
    }
  }
  fields.push_back({"i9", int64_t{0}});
  out->query = false;
  out->topic = MessageTopic(args_.type, args_.delivery_mode);
  out->qos = MessageTopicQos(out->topic);
  out->target = args_.target_id;
  return BuildPayload("UpStreamMessage", fields, &out->payload);
}

void CMessageCommand::OnFinish() {
  int64_t time = 0;
  if (rc::IsSuccess(result())) {
    time = server_time() != 0 ? server_time() : context().Now();
    if (context().sync != nullptr && context().sync->sync_complete())
      context().store->SetSendSyncTime(time);
  } else {
    ProtoLog("P-code-C;;;send_msg;;;%d", result());
  }
  const int64_t reported =
      SettleLocalCopy(context().store, args_.local_id, result(), message_uid(), time);
  if (context().types->IsCommandType(args_.object_name) && !message_uid().empty() && time > 0)
    context().store->SetCommand(args_.target_id, args_.type, args_.object_name, message_uid(),
                                time);
  if (callback_) callback_(result(), message_uid(), reported);
}

void CMessageCommand::OnPrepareFailed(int code) {
  int64_t time = 0;
  if (args_.local_id > 0) {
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
  out->target = user_id();
  return BuildPayload("UpStreamMessage", fields, &out->payload);
}

void CRecallMessageCommand::OnFinish() {
  LogCodeIfFailed();
  int64_t time = 0;
  if (rc::IsSuccess(result())) time = server_time() != 0 ? server_time() : context().Now();
  const int64_t reported =
      SettleLocalCopy(context().store, args_.local_id, result(), message_uid(), time);
  if (listener_) listener_(result(), message_uid(), result() == rc::kOk ? time : reported);
}

void CRecallMessageCommand::OnPrepareFailed(int code) {
  if (listener_) listener_(code, std::string(), 0);
}

}  // namespace VeskCloud
