/*
 * Turns client operations such as joining a chatroom, blocking notifications or fetching history
 * into a server request each, and the answer into store updates, listener calls or both. Prepare
 * fills in the topic and payload, mostly from values fixed at construction. OnSuccess decodes the
 * answer into members and OnFinish hands them to the listener with the result code, so decoding
 * has to come first. A request that cannot be prepared reports through OnPrepareFailed with empty
 * values instead. Requests that differ just in names and fields share three commands driven by a
 * constant table.
 */
#include "chatcore/engine/query_commands.h"

#include <cassert>

#include "chatcore/engine/engine_constants.h"
#include "chatcore/engine/message_sync.h"
#include "chatcore/model/message.h"
#include "chatcore/protocol/protocol_log.h"
#include "chatcore/protocol/result_codes.h"
#include "chatcore/store/message_store.h"

namespace VeskCloud {

using google::protobuf::Message;

namespace {

// The range test relies on the numeric order of the conversation constants: a new type placed
// between customer service and app public service becomes private-like without any change here.
bool IsPrivateLike(int32_t type) {
  return type == VeskIM::kConversationPrivate || (type >= VeskIM::kConversationCustomerService &&
                                                  type <= VeskIM::kConversationAppPublicService);
}

// Relies on the same ordering: whatever lies between discussion and chatroom counts as group-like.
bool IsGroupLike(int32_t type) {
  return type >= VeskIM::kConversationDiscussion && type <= VeskIM::kConversationChatroom;
}

// A history answer's status 1 means "nothing there".
int HistoryCode(int code) { return code == kServerStatusYes ? rc::kNothingFound : code; }

// The has-more flag of a history page: unlike a pull's, hasMsg 1 here
// means more pages remain.
bool HistoryHasMore(const Message& page) { return IntField(page, "hasMsg") == kHistoryMoreRemains; }

// A decoded history page, or nullptr (logged with `tag`) when it does not
// decode or lists more entries than any page may.
std::unique_ptr<Message> ParseHistoryPage(const std::string& answer, const char* tag) {
  std::unique_ptr<Message> page;
  int code = ParsePayload("HistoryMessagesO", answer, &page);
  // The count is checked before any entry is converted, so an oversized page leaves the store
  // untouched.
  if (code == rc::kOk && RepeatedCount(*page, "list") > kMaxAnswerEntries) code = rc::kEncodeFailed;
  if (code == rc::kOk) return page;
  ProtoLog("P-code-C;;;%s;;;%d", tag, code);
  return nullptr;
}

// The local id of an entry that the store already held (a duplicate).
void FillStoredId(const EngineContext& ctx, SyncedMessage* m) {
  // Only an id of -1 is filled in, as any other id already names a row. Without a uid there is
  // nothing to search by, and the -1 stays, as it does when the lookup finds nothing.
  if (m->id != -1 || m->uid.empty()) return;
  VeskIM::Message stored;
  if (ctx.store->GetMessageByUid(m->uid, &stored)) m->id = stored.messageId;
}

// Decodes a HistoryMessagesO and stores its entries as history messages of
// `target` in one transaction; duplicates are kept in the list with the id
// of the row already stored.
int StoreHistoryPage(const EngineContext& ctx, const std::string& answer, const std::string& target,
                     std::vector<SyncedMessage>* out, int64_t* sync_time, bool* has_more,
                     std::vector<bool>* incoming) {
  std::unique_ptr<Message> page = ParseHistoryPage(answer, "history_msg");
  // Decoding comes before the transaction opens, so a bad answer returns with nothing to roll back
  // and with the outputs unwritten.
  if (!page) return rc::kEncodeFailed;
  *sync_time = IntField(*page, "syncTime");
  *has_more = HistoryHasMore(*page);
  const int n = RepeatedCount(*page, "list");
  // The loop has no early exit, which keeps begin and commit paired; a return added inside it
  // would leave the transaction open.
  ctx.store->BeginTransaction();
  for (int i = 0; i < n; ++i) {
    CMessageSync::Converted c =
        ctx.sync->ConvertAndStore(*RepeatedMessage(*page, "list", i), true, target);
    // Has to run after the entry went through the store and before c.message is moved into the
    // list.
    FillStoredId(ctx, &c.message);
    // One flag is added per entry, in step with out, so that index i names the same message in
    // both lists when both start empty.
    if (incoming != nullptr) incoming->push_back(c.received);
    out->push_back(std::move(c.message));
  }
  ctx.store->CommitTransaction();
  return rc::kOk;
}

}  // namespace

// ---- Shared shapes ---------------------------------------------------------

CQueryCommand::CQueryCommand(const char* tag, std::string topic, std::string target,
                             const char* type, std::vector<PayloadField> fields)
    : CCommand(tag),
      topic_(std::move(topic)),
      target_(std::move(target)),
      type_(type),
      fields_(std::move(fields)) {}

// Encoding happens here and not in the constructor, so a missing schema or a refused field becomes
// a return code.
int CQueryCommand::Prepare(Request* out) {
  out->query = true;
  out->topic = topic_;
  out->target = target_;
  return BuildPayload(type_, fields_, &out->payload);
}

CStatusOnlyCommand::CStatusOnlyCommand(const char* tag, std::string topic, std::string target,
                                       const char* type, std::vector<PayloadField> fields,
                                       ResultListener listener)
    : CQueryCommand(tag, std::move(topic), std::move(target), type, std::move(fields)),
      listener_(std::move(listener)) {}

// An override has to end by calling this, as CJoinChatroomCommand does: the listener is private to
// this class, and nothing else tells it how a sent request ended.
void CStatusOnlyCommand::OnFinish() {
  LogCodeIfFailed();
  if (listener_) listener_(result());
}

// No answer exists at this point, so the code comes in as an argument and result() is not read.
void CStatusOnlyCommand::OnPrepareFailed(int code) {
  if (listener_) listener_(code);
}

// ---- Chatrooms -------------------------------------------------------------

CJoinChatroomCommand::CJoinChatroomCommand(std::string room, int32_t count, bool existing,
                                           bool resume, ResultListener listener)
    : CStatusOnlyCommand("join_chrm", existing ? "joinChrmR" : "joinChrm", room, "ChannelInfosI",
                         {{"page", int64_t{0}}}, std::move(listener)),
      room_(std::move(room)),
      count_(count),
      resume_(resume) {}

// Marks the room before the request is built, so the sync object already knows of it while the
// answer is pending. OnFinish marks it again once the server has accepted.
int CJoinChatroomCommand::Prepare(Request* out) {
  if (context().sync != nullptr) context().sync->MarkChatroomJoined(room_);
  return CQueryCommand::Prepare(out);
}

void CJoinChatroomCommand::OnFinish() {
  CMessageSync* sync = context().sync;
  if (result() == rc::kOk && sync != nullptr) {
    sync->MarkChatroomJoined(room_);
    int64_t from = 0;
    // A resumed join starts from the later of two times: with the newest stored message at 5000
    // and the last pull at 7000, from is 7000. Without resume_, or when neither time is known and
    // both are 0, from stays 0.
    if (resume_) {
      from = std::max(context().store->GetNewestSendTime(room_, VeskIM::kConversationChatroom,
                                                         VeskIM::MessageStore::NewestKind::kAny),
                      sync->ChatroomLastPull(room_));
    }
    // A known position wins, and count_ is then ignored. With from at 0, count_ decides: 20 pulls
    // with a count of 20, 0 still calls the pull, and -1 joins without pulling.
    if (from > 0) {
      sync->PullChatroom(room_, from, false);
    } else if (count_ >= 0) {
      sync->PullChatroom(room_, 0, false, count_);
    }
  }
  // Runs for success and failure alike, and after the pull was requested, so the listener hears of
  // the join last.
  CStatusOnlyCommand::OnFinish();
}

CQuitChatroomCommand::CQuitChatroomCommand(std::string room, ResultListener listener)
    : CStatusOnlyCommand("quit_chrm", "exitChrm", room, "ChannelInfosI", {{"page", int64_t{0}}},
                         std::move(listener)),
      room_(std::move(room)) {}

// The quit mark does not wait for the answer, so it stands even when the server refuses the
// request.
int CQuitChatroomCommand::Prepare(Request* out) {
  if (context().sync != nullptr) context().sync->MarkChatroomQuit(room_);
  return CQueryCommand::Prepare(out);
}

// The request reuses a general type: count travels in the field page, and order in the field
// number.
CQueryChatroomInfoCommand::CQueryChatroomInfoCommand(std::string room, int32_t count, int32_t order,
                                                     GetChatroomInfoListener listener)
    : CQueryCommand("qry_chrminfo", "queryChrmI", std::move(room), "ChannelInfosI",
                    {{"page", int64_t{count}}, {"number", int64_t{order}}}),
      listener_(std::move(listener)) {}

void CQueryChatroomInfoCommand::OnSuccess() {
  std::unique_ptr<Message> info;
  if (ParsePayload("ChatroomInfoO", answer(), &info) != rc::kOk) return;
  // The total has its own field and is not the length of the list, so it can be larger than the
  // number of members handed over.
  total_ = static_cast<int32_t>(IntField(*info, "userTotalNums"));
  ProtoLog("P-reason-C;;;member count;;;%d", total_);
  const int n = RepeatedCount(*info, "userInfos");
  for (int i = 0; i < n; ++i) {
    const Message& u = *RepeatedMessage(*info, "userInfos", i);
    members_.push_back({StrField(u, "token"), IntField(u, "deadline")});
  }
}

void CQueryChatroomInfoCommand::OnFinish() {
  LogCodeIfFailed();
  if (listener_) listener_(result(), total_, members_);
}

void CQueryChatroomInfoCommand::OnPrepareFailed(int code) {
  if (listener_) listener_(code, 0, {});
}

// ---- Notification block ----------------------------------------------------

std::string CBlockPushCommand::Topic(int32_t type, bool block, bool set, int* operation) {
  // The operation numbers are a contract with OnFinish: 0 and 2 block, 1 and 3 unblock, 4 and 5
  // query. Renumbering a row means changing the tests there as well.
  struct Row {
    const char* topic;
    int operation;
  };
  // [set block, set unblock, query] for private-like and group-like types.
  static constexpr Row kPrivate[] = {{"blkPPush", 0}, {"unblkPPush", 1}, {"qryPPush", 4}};
  static constexpr Row kGroup[] = {{"blkDPush", 2}, {"unblkDPush", 3}, {"qryDPush", 5}};
  const Row* rows = IsPrivateLike(type) ? kPrivate : IsGroupLike(type) ? kGroup : nullptr;
  // block counts only when set is true. A group-like type with set true and block false picks
  // column 1, so unblkDPush with operation 3; with set false it picks column 2, so qryDPush with
  // 5, whatever block says.
  const int column = !set ? 2 : block ? 0 : 1;
  if (rows == nullptr) {
    // The -1 makes OnFinish pass the code on without touching the store.
    if (operation != nullptr) *operation = -1;
    return std::string();
  }
  if (operation != nullptr) *operation = rows[column].operation;
  return rows[column].topic;
}

// The conversation id travels in the field startTime, and the packet target stays empty. The base
// is built before the members, so target is read for the field before it is moved into target_.
CBlockPushCommand::CBlockPushCommand(std::string target, int32_t type, bool block, bool set,
                                     GetStatusAckListener listener)
    : CQueryCommand("qry_blockpush", Topic(type, block, set, nullptr), std::string(),
                    "AddUnpushPeriodI", {{"startTime", target}}),
      target_(std::move(target)),
      type_(type),
      listener_(std::move(listener)) {
  // The topic was needed for the base, before operation_ existed. This second call fetches the
  // number, and has to sit in the body, after the member's own initializer has set it to -1.
  Topic(type_, block, set, &operation_);
}

void CBlockPushCommand::OnFinish() {
  if (result() != rc::kOk)
    ProtoLog("P-code-C;;;qry_blockpush;;;%d,m_cate:%d", result(), operation_);
  const bool is_block = operation_ == 0 || operation_ == 2;
  const bool is_unblock = operation_ == 1 || operation_ == 3;
  int code = result();
  int32_t status = kBlockStatusNone;
  bool store = false;
  if (operation_ < 0) {
    // A type outside the table: nothing is known about the answer.
  } else if (result() == rc::kOk) {
    // OK confirms a block or an unblock, but for a query it means the conversation is not blocked.
    // So only operations 0 and 2 give the blocked status here.
    status = is_block ? kBlockStatusBlocked : kBlockStatusNone;
    store = true;
  } else if (result() == kServerStatusYes && !is_block && !is_unblock) {
    // For a query this server status is the answer "blocked" and not an error, so the listener
    // hears OK. The same status after a block or unblock keeps its code and leaves the store
    // alone.
    code = rc::kOk;
    status = kBlockStatusBlocked;
    store = true;
  }
  // Stored before the listener runs, so a listener that reads the block status back finds the new
  // value.
  if (store) context().store->SetBlockStatus(target_, type_, status);
  if (listener_) listener_(code, status);
}

void CBlockPushCommand::OnPrepareFailed(int code) {
  if (listener_) listener_(code, kBlockStatusNone);
}

// ---- Simple requests ---------------------------------------------------------

namespace {

std::string SimpleTarget(const SimpleRow& row, const SimpleArgs& args) {
  return row.target_is_text ? args.text : std::string();
}

// Each field is made in place and then given its value: moving a whole
// PayloadField in trips a false "may be used uninitialized" of the MinGW
// compiler.
template <class V>
void Add(std::vector<PayloadField>* fields, const char* name, const V& value) {
  PayloadField& field = fields->emplace_back();
  field.name = name;
  field.value = value;
}

std::vector<PayloadField> SimpleFields(const SimpleRow& row, const SimpleArgs& args) {
  std::vector<PayloadField> fields;
  for (const SimpleRow::Field& f : row.fields) {
    switch (f.source) {
      // Slots a row leaves out are zero-initialized, which equals kNone because it is the first
      // enumerator. With another enumerator in that place, short rows would add fields with a null
      // name.
      case FieldSource::kNone:
        break;
      case FieldSource::kZero:
        Add(&fields, f.name, int64_t{0});
        break;
      case FieldSource::kNumber:
        Add(&fields, f.name, args.number);
        break;
      case FieldSource::kText:
        Add(&fields, f.name, args.text);
        break;
      case FieldSource::kSecond:
        Add(&fields, f.name, args.second);
        break;
      case FieldSource::kIds:
        // A repeated field gets one entry per id: two ids add two fields of the same name, and an
        // empty list adds none.
        for (const std::string& id : args.ids) Add(&fields, f.name, id);
        break;
    }
  }
  return fields;
}

// The row of `request`, which must answer as `kind` (the listener's shape).
const SimpleRow& CheckedRow(SimpleRequest request, AnswerKind kind) {
  const SimpleRow& row = RowOf(request);
  // With NDEBUG the assert vanishes and a request of the wrong kind passes through, so callers
  // must match request and command themselves. The returned reference points into a constant table
  // of static lifetime, which is why commands may keep it.
  assert(row.answer == kind);
  (void)kind;
  return row;
}

}  // namespace

// The base arguments look the row up on their own because row_ is initialized only after the base;
// the check of the answer kind therefore comes last.
CTextAnswerCommand::CTextAnswerCommand(SimpleRequest request, const SimpleArgs& args,
                                       GetTokenListener listener)
    : CQueryCommand(RowOf(request).tag, RowOf(request).topic, SimpleTarget(RowOf(request), args),
                    RowOf(request).request_type, SimpleFields(RowOf(request), args)),
      row_(CheckedRow(request, AnswerKind::kText)),
      listener_(std::move(listener)) {}

void CTextAnswerCommand::OnSuccess() {
  std::unique_ptr<Message> ans;
  if (ParsePayload(row_.answer_type, answer(), &ans) == rc::kOk)
    text_ = StrField(*ans, row_.answer_field);
}

void CTextAnswerCommand::OnFinish() {
  LogCodeIfFailed();
  if (listener_) listener_(result(), result() == rc::kOk ? text_ : std::string());
}

void CTextAnswerCommand::OnPrepareFailed(int code) {
  if (listener_) listener_(code, std::string());
}

// This class keeps no row, so the check of the answer kind rides on the lookup of the tag.
CSimpleStatusCommand::CSimpleStatusCommand(SimpleRequest request, const SimpleArgs& args,
                                           ResultListener listener)
    : CStatusOnlyCommand(CheckedRow(request, AnswerKind::kStatus).tag, RowOf(request).topic,
                         SimpleTarget(RowOf(request), args), RowOf(request).request_type,
                         SimpleFields(RowOf(request), args), std::move(listener)) {}

CIdListCommand::CIdListCommand(SimpleRequest request, const SimpleArgs& args,
                               GetBlacklistListener listener)
    : CQueryCommand(RowOf(request).tag, RowOf(request).topic, SimpleTarget(RowOf(request), args),
                    RowOf(request).request_type, SimpleFields(RowOf(request), args)),
      row_(CheckedRow(request, AnswerKind::kIdList)),
      listener_(std::move(listener)) {}

void CIdListCommand::OnSuccess() {
  std::unique_ptr<Message> ans;
  if (ParsePayload(row_.answer_type, answer(), &ans) != rc::kOk) return;
  const int n = RepeatedCount(*ans, row_.answer_field);
  for (int i = 0; i < n; ++i) {
    // The separator precedes each id but the first, so two ids give one newline between them and
    // none at the end.
    if (i) ids_.push_back('\n');
    // Blacklists list plain ids; blocker lists carry each id in startTime.
    const Message* entry = RepeatedMessage(*ans, row_.answer_field, i);
    // RepeatedMessage returns null when the field does not hold messages, and that tells the two
    // answer shapes apart: plain strings then go through RepeatedStr with the same index. Both
    // calls rely on i staying below n.
    ids_ +=
        entry != nullptr ? StrField(*entry, "startTime") : RepeatedStr(*ans, row_.answer_field, i);
  }
}

void CIdListCommand::OnFinish() {
  LogCodeIfFailed();
  // This listener takes the ids first and the code second, while the other listeners called here
  // take the code first.
  if (listener_) listener_(result() == rc::kOk ? ids_ : std::string(), result());
}

void CIdListCommand::OnPrepareFailed(int code) {
  if (listener_) listener_(std::string(), code);
}

// ---- Yes/no statuses -------------------------------------------------------

CBlacklistStatusCommand::CBlacklistStatusCommand(std::string user_id, GetStatusAckListener listener)
    : CQueryCommand("blacklist_status", "blackStat", std::string(), "AddUnpushPeriodI",
                    {{"startTime", user_id}}),
      listener_(std::move(listener)) {}

void CBlacklistStatusCommand::OnFinish() {
  LogCodeIfFailed();
  if (!listener_) return;
  // OK means the user is listed and kServerStatusYes means not listed, the reverse of the blocker
  // query below. Both are valid answers, so the listener hears OK for either; any other code is
  // passed on with "not listed" as a filler.
  if (result() == rc::kOk) {
    listener_(rc::kOk, kBlacklistStatusListed);
  } else {
    listener_(result() == kServerStatusYes ? rc::kOk : result(), kBlacklistStatusNotListed);
  }
}

void CBlacklistStatusCommand::OnPrepareFailed(int code) {
  if (listener_) listener_(code, kBlacklistStatusNotListed);
}

CGetMessageBlockerStatusCommand::CGetMessageBlockerStatusCommand(std::string target,
                                                                 GetStatusAckListener listener)
    : CQueryCommand("message_blocker_status", "blockStat", std::string(), "AddUnpushPeriodI",
                    {{"startTime", target}}),
      listener_(std::move(listener)) {}

void CGetMessageBlockerStatusCommand::OnFinish() {
  LogCodeIfFailed();
  if (!listener_) return;
  // Here kServerStatusYes is the positive answer and is turned into OK with the blocked status. A
  // plain OK takes the other branch and arrives as OK with 0.
  if (result() == kServerStatusYes) {
    listener_(rc::kOk, kBlockerStatusBlocked);
  } else {
    listener_(result(), 0);
  }
}

void CGetMessageBlockerStatusCommand::OnPrepareFailed(int code) {
  if (listener_) listener_(code, 0);
}

// ---- Quiet hours -----------------------------------------------------------

CQueryPushSettingCommand::CQueryPushSettingCommand(PushSettingListener listener)
    : CQueryCommand("qry_push", "qryUnpush", std::string(), "DownUserExtendO",
                    {{"nothing", int64_t{0}}}),
      listener_(std::move(listener)) {}

void CQueryPushSettingCommand::OnSuccess() {
  std::unique_ptr<Message> ans;
  if (ParsePayload("QueryUnpushPeriodO", answer(), &ans) != rc::kOk) return;
  start_ = StrField(*ans, "startTime");
  period_ = static_cast<int32_t>(IntField(*ans, "period"));
}

void CQueryPushSettingCommand::OnFinish() {
  LogCodeIfFailed();
  if (!listener_) return;
  // Start and period are handed over together or not at all: a failure gives an empty start and 0.
  if (result() == rc::kOk) {
    listener_(rc::kOk, start_, period_);
  } else {
    listener_(result(), std::string(), 0);
  }
}

void CQueryPushSettingCommand::OnPrepareFailed(int code) {
  if (listener_) listener_(code, std::string(), 0);
}

// ---- Remote history --------------------------------------------------------

std::string CHistoryCommand::Topic(int32_t type) {
  switch (type) {
    case VeskIM::kConversationPrivate:
      return "qryPMsg";
    case VeskIM::kConversationDiscussion:
      return "qryDMsg";
    case VeskIM::kConversationGroup:
      return "qryGMsg";
    case VeskIM::kConversationCustomerService:
      return "qryCMsg";
    case VeskIM::kConversationSystem:
      return "qrySMsg";
    case VeskIM::kConversationPublicService:
      return "qryMCMsg";
    case VeskIM::kConversationAppPublicService:
      return "qryMPMsg";
    // Chatrooms end up here, as CChatroomHistoryCommand queries them with a topic of its own.
    default:
      return std::string();
  }
}

CHistoryCommand::CHistoryCommand(std::string target, int32_t type, int64_t time, int32_t count,
                                 GetRemoteHistoryMessageListener listener)
    : CCommand("history_msg"),
      target_(std::move(target)),
      type_(type),
      time_(time),
      count_(count),
      listener_(std::move(listener)) {}

int CHistoryCommand::Prepare(Request* out) {
  out->topic = Topic(type_);
  // An unsupported type is turned down before a payload is built.
  if (out->topic.empty()) return rc::kInvalidArgument;
  // The conversation goes into targetId and out->target is not set. The order is fixed at 0,
  // whereas the chatroom query lets its caller choose.
  return BuildPayload(
      "HistoryMsgI",
      {{"targetId", target_}, {"time", time_}, {"count", int64_t{count_}}, {"order", int64_t{0}}},
      &out->payload);
}

void CHistoryCommand::OnSuccess() {
  // The read boundary of a private conversation comes from the first message
  // of the answer, judged against what the store held before this page: an
  // incoming one marks its own time; an outgoing one its time when a newer
  // reply or read mark is already stored.
  int64_t boundary = 0;
  if (type_ == VeskIM::kConversationPrivate) {
    std::unique_ptr<Message> page;
    // This first decode is only read; StoreHistoryPage decodes the same bytes again. Merging the
    // two must keep the NewerReplyOrReadExists call ahead of the inserts, or a reply within this
    // page would count as one stored earlier.
    if (ParsePayload("HistoryMessagesO", answer(), &page) == rc::kOk &&
        RepeatedCount(*page, "list") > 0) {
      const Message& first = *RepeatedMessage(*page, "list", 0);
      const int64_t time = IntField(first, "dataTime");
      // Either sign is enough: a non-zero direction, or the user's own id as sender when direction
      // reads as 0.
      const bool outgoing =
          IntField(first, "direction") != 0 || StrField(first, "fromUserId") == user_id();
      if (!outgoing || context().store->NewerReplyOrReadExists(target_, type_, time))
        boundary = time;
    }
  }
  std::vector<bool> incoming;
  if (StoreHistoryPage(context(), answer(), target_, &messages_, &sync_time_, &has_more_,
                       &incoming) != rc::kOk)
    return;
  ProtoLog("P-reason-C;;;history_msg;;;size:%d,time:%lld,remain:%d",
           static_cast<int>(messages_.size()), static_cast<long long>(sync_time_),
           has_more_ ? 1 : 0);
  // The boundary is still 0 for other conversation types, for an empty page, and for an outgoing
  // first message with no newer reply or read mark in the store.
  if (boundary <= 0) return;
  for (size_t i = 0; i < messages_.size(); ++i) {
    // With a boundary of 5000, own messages sent at 4000 and 5000 become read, while one sent at
    // 6000 and all incoming ones keep their status.
    if (!incoming[i] && messages_[i].sent_time <= boundary)
      messages_[i].send_status = VeskIM::kSentRead;
  }
  // The loop above changes only the list meant for the listener; this call updates the store. It
  // follows the commit of the page, so the rows just added are there to be marked.
  context().store->MarkSentReadUntil(target_, type_, boundary);
}

void CHistoryCommand::OnFinish() {
  LogCodeIfFailed();
  if (!listener_) return;
  if (result() == rc::kOk) {
    listener_(rc::kOk, messages_, sync_time_, has_more_);
  } else {
    listener_(HistoryCode(result()), {}, 0, false);
  }
}

void CHistoryCommand::OnPrepareFailed(int code) {
  if (listener_) listener_(code, {}, 0, false);
}

// Covers fewer types than the history query: the two public service types have no topic here, so
// Prepare rejects them as it does chatrooms.
std::string CCleanHistoryCommand::Topic(int32_t type) {
  switch (type) {
    case VeskIM::kConversationPrivate:
      return "cleanPMsg";
    case VeskIM::kConversationDiscussion:
      return "cleanDMsg";
    case VeskIM::kConversationGroup:
      return "cleanGMsg";
    case VeskIM::kConversationCustomerService:
      return "cleanCMsg";
    case VeskIM::kConversationSystem:
      return "cleanSMsg";
    default:
      return std::string();
  }
}

CCleanHistoryCommand::CCleanHistoryCommand(std::string target, int32_t type, int64_t time,
                                           GetStatusAckListener listener)
    : CCommand("clean_history_msg"),
      target_(std::move(target)),
      type_(type),
      time_(time),
      listener_(std::move(listener)) {}

int CCleanHistoryCommand::Prepare(Request* out) {
  out->topic = Topic(type_);
  if (out->topic.empty()) return rc::kInvalidArgument;
  // Shares the request type of the history query but leaves count and order unset.
  return BuildPayload("HistoryMsgI", {{"targetId", target_}, {"time", time_}}, &out->payload);
}

void CCleanHistoryCommand::OnFinish() {
  LogCodeIfFailed();
  // The outcome lies in the code alone; the status argument is 0 on success too.
  if (listener_) listener_(HistoryCode(result()), 0);
}

void CCleanHistoryCommand::OnPrepareFailed(int code) {
  if (listener_) listener_(code, 0);
}

// The topic does not depend on a type, so the common base can hold the whole request. time_,
// count_ and order_ are kept beside the fields just for the log line in Prepare.
CChatroomHistoryCommand::CChatroomHistoryCommand(std::string room, int64_t time, int32_t count,
                                                 int32_t order,
                                                 GetRemoteHistoryMessageListener listener)
    : CQueryCommand("chrm_history_msg", "qryCHMsg", std::string(), "HistoryMsgI",
                    {{"targetId", room},
                     {"time", time},
                     {"count", int64_t{count}},
                     {"order", int64_t{order}}}),
      time_(time),
      count_(count),
      order_(order),
      listener_(std::move(listener)) {}

int CChatroomHistoryCommand::Prepare(Request* out) {
  ProtoLog("P-reason-C;;;chrm_history_msg;;;time:%lld,count:%d,order:%d",
           static_cast<long long>(time_), count_, order_);
  return CQueryCommand::Prepare(out);
}

void CChatroomHistoryCommand::OnSuccess() {
  std::unique_ptr<Message> page = ParseHistoryPage(answer(), "chrm_history_msg");
  if (!page) return;
  sync_time_ = IntField(*page, "syncTime");
  has_more_ = HistoryHasMore(*page);
  const int n = RepeatedCount(*page, "list");
  ProtoLog("P-reason-C;;;chrm_history_msg;;;size:%d,time:%lld,remain:%d", n,
           static_cast<long long>(sync_time_), has_more_ ? 1 : 0);
  context().store->BeginTransaction();
  for (int i = 0; i < n; ++i) {
    // Unlike StoreHistoryPage, this passes false and an empty target, so entries are not stored as
    // history messages of a named conversation. c.received goes unused, since no read boundary is
    // worked out for a chatroom.
    CMessageSync::Converted c =
        context().sync->ConvertAndStore(*RepeatedMessage(*page, "list", i), false, std::string());
    FillStoredId(context(), &c.message);
    messages_.push_back(std::move(c.message));
  }
  context().store->CommitTransaction();
}

void CChatroomHistoryCommand::OnFinish() {
  LogCodeIfFailed();
  if (!listener_) return;
  if (result() == rc::kOk) {
    listener_(rc::kOk, messages_, sync_time_, has_more_);
  } else {
    // The server's code is passed on as it is, without the HistoryCode mapping that the other two
    // history commands apply.
    listener_(result(), {}, 0, false);
  }
}

void CChatroomHistoryCommand::OnPrepareFailed(int code) {
  if (listener_) listener_(code, {}, 0, false);
}

}  // namespace VeskCloud
