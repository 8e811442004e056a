/*
 * Builds four pull requests and passes their answers on. Each command fills topic and payload in
 * Prepare, takes the answer in OnSuccess and closes in OnFinish. The message and chatroom pulls
 * leave handling of the answer to the context's CMessageSync, while the settings and accounts
 * pulls parse it and write to the store themselves.
 */
#include "chatcore/engine/sync_commands.h"

#include "chatcore/engine/engine_constants.h"
#include "chatcore/engine/message_sync.h"
#include "chatcore/engine/payload_fields.h"
#include "chatcore/model/message.h"
#include "chatcore/protocol/protocol_log.h"
#include "chatcore/protocol/result_codes.h"
#include "chatcore/store/message_store.h"

namespace VeskCloud {

using google::protobuf::Message;

// ---- pullMsg ---------------------------------------------------------------

CSyncMessageCommand::CSyncMessageCommand(int64_t sync_time, int64_t send_time, int pull_flag,
                                         uint64_t generation)
    : CCommand("sync_msg"),
      sync_time_(sync_time),
      send_time_(send_time),
      pull_flag_(pull_flag),
      generation_(generation) {}

int CSyncMessageCommand::Prepare(Request* out) {
  ProtoLog("P-reason-C;;;sync_msg;;;sync:%lld,send:%lld", static_cast<long long>(sync_time_),
           static_cast<long long>(send_time_));
  out->topic = "pullMsg";
  return BuildPayload("SyncRequestMsg",
                      {{"syncTime", sync_time_},
                       {"ispolling", int64_t{0}},
                       {"isPull", int64_t{pull_flag_}},
                       {"syncSend", send_time_}},
                      &out->payload);
}

// Keeps the decode code and the more flag for OnFinish; the generation tells CMessageSync which
// pull this answer belongs to.
void CSyncMessageCommand::OnSuccess() {
  more_ = context().sync->HandleSyncAnswer(generation_, answer(), &decode_code_);
}

// A decode failure outranks the request's own result: an answer that arrived with kOk but could
// not be decoded finishes the sync with the decode code. If OnSuccess never ran, more_ is still
// false and the result alone decides.
void CSyncMessageCommand::OnFinish() {
  context().sync->FinishSync(generation_, decode_code_ != rc::kOk ? decode_code_ : result(), more_);
}

void CSyncMessageCommand::OnPrepareFailed(int /*code*/) {
  // The pull never went out: it must not keep the next one waiting.
  context().sync->AbandonSync(generation_);
}

// ---- chrmPull --------------------------------------------------------------

CChatMessageCommand::CChatMessageCommand(std::string room, int64_t time, int32_t count)
    : CCommand("chrm_msg"), room_(std::move(room)), time_(time), count_(count) {}

// The room travels as the request's target, not in the payload.
int CChatMessageCommand::Prepare(Request* out) {
  out->topic = "chrmPull";
  out->target = room_;
  return BuildPayload("ChrmPullMsg", {{"syncTime", time_}, {"count", int64_t{count_}}},
                      &out->payload);
}

void CChatMessageCommand::OnSuccess() { context().sync->HandleChatroomAnswer(room_, answer()); }

void CChatMessageCommand::OnFinish() { context().sync->FinishChatroom(room_, result()); }

void CChatMessageCommand::OnPrepareFailed(int /*code*/) {}

// ---- pullUS ----------------------------------------------------------------

CPullUserSettingCommand::CPullUserSettingCommand(int64_t version)
    : CCommand("sync_setting"), version_(version) {}

// Uses the same payload type as the message pull, with syncTime carrying the settings version.
int CPullUserSettingCommand::Prepare(Request* out) {
  out->topic = "pullUS";
  return BuildPayload("SyncRequestMsg", {{"syncTime", version_}, {"ispolling", int64_t{0}}},
                      &out->payload);
}

// A page that does not parse, or a transaction that does not open, leaves the settings and their
// version as they were.
void CPullUserSettingCommand::OnSuccess() {
  std::unique_ptr<Message> page;
  if (ParsePayload("HistoryMessagesO", answer(), &page) != rc::kOk) {
    ProtoLog("P-code-C;;;pull_user_setting;;;%d", rc::kEncodeFailed);
    return;
  }
  const int n = RepeatedCount(*page, "list");
  const int64_t version = IntField(*page, "syncTime");
  ProtoLog("P-reason-C;;;pull_user_setting;;;version:%lld,size:%d", static_cast<long long>(version),
           n);
  VeskIM::MessageStore* store = context().store;
  if (!store->BeginTransaction()) return;
  // The version may not pass a setting that was not written: the next
  // "s_us" then pulls it again.
  bool all_written = true;
  // Stops at the first failed write: with three settings and the second failing, the third is not
  // tried and the version is not raised.
  for (int i = 0; i < n && all_written; ++i) {
    const Message& s = *RepeatedMessage(*page, "list", i);
    all_written =
        store->SetSetting(StrField(s, "fromUserId"), static_cast<int32_t>(IntField(s, "type")),
                          StrField(s, "classname"), StrField(s, "content"), IntField(s, "dataTime"),
                          static_cast<int32_t>(IntField(s, "status")), false);
  }
  // SQLite can roll back a transaction by itself on some errors. A version set after that would be
  // written on its own, passing settings that were lost.
  if (all_written && store->InTransaction()) store->SetSettingVersion(version);
  store->CommitTransaction();
}

void CPullUserSettingCommand::OnFinish() {
  if (result() != rc::kOk) ProtoLog("P-code-C;;;pull_setting;;;%d", result());
}

void CPullUserSettingCommand::OnPrepareFailed(int /*code*/) {}

// ---- pullMp ----------------------------------------------------------------

CAccountCommand::CAccountCommand() : CCommand("qry_account") {}

int CAccountCommand::Prepare(Request* out) {
  const VeskIM::MessageStore::AccountsMark mark = context().store->GetAccountsMark();
  out->topic = "pullMp";
  return BuildPayload("QNupTokenO", {{"deadline", mark.time}, {"token", mark.digest}},
                      &out->payload);
}

// An answer that does not parse returns before anything is deleted, so the stored accounts stay.
void CAccountCommand::OnSuccess() {
  std::unique_ptr<Message> ans;
  if (ParsePayload("PullMpO", answer(), &ans) != rc::kOk) return;
  const bool changed = IntField(*ans, "status") == kAccountsChanged;
  const int n = RepeatedCount(*ans, "info");
  ProtoLog("P-reason-C;;;qry_account;;;changed:%d,nSize:%d", changed ? 1 : 0, n);
  VeskIM::MessageStore* store = context().store;
  // Must come before the loop: run later, it would remove the accounts just saved.
  if (changed) store->DeleteAccounts();
  for (int i = 0; i < n; ++i) {
    const Message& info = *RepeatedMessage(*ans, "info", i);
    // rfind from position 0 can match only at the start, so this is a prefix test: "mc" and "mc1"
    // give kConversationPublicService, "amc" and an empty type the other.
    const int32_t type = StrField(info, "type").rfind("mc", 0) == 0
                             ? VeskIM::kConversationPublicService
                             : VeskIM::kConversationAppPublicService;
    store->SaveUser(StrField(info, "mpid"), type, StrField(info, "name"),
                    StrField(info, "portraitUrl"), StrField(info, "extra"), IntField(info, "time"));
  }
}

void CAccountCommand::OnFinish() { LogCodeIfFailed(); }

void CAccountCommand::OnPrepareFailed(int /*code*/) {}

}  // namespace VeskCloud
