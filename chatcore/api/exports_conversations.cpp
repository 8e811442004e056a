// The conversation exports: lists, unread counts, drafts, mentions,
// receipts and search.
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chatcore/api/api_constants.h"
#include "chatcore/api/exports_support.h"
#include "chatcore/model/list_serializers.h"

using namespace VeskIM;
using namespace VeskIM::exports_internal;

namespace {

// The helpers in this namespace build the JSON or text, and the exports copy it to the host's
// buffer. Each helper answers with a valid empty value when there is no store. The name given to
// Store identifies the operation.
std::string ConversationListJson(const int32_t* types, int32_t count) {
  MessageStore* s = Store("get_conv_list");
  if (s == nullptr) return EmptyConversations();
  return serializeConversationList(s->GetConversationList(Types(types, count)));
}

// The tests run from left to right, so the raw pointer reaches the store only after the store and
// the target have been checked. A conversation that is not found gives an empty string, not an
// empty JSON object.
std::string ConversationJson(int32_t type, const char* target) {
  MessageStore* s = Store("get_conv");
  Conversation c;
  if (s == nullptr || !TargetOk(Str(target)) || !s->GetConversation(target, type, &c))
    return std::string();
  return c.serialize();
}

std::string DraftText(int32_t type, const char* target) {
  MessageStore* s = Store("get_draft");
  if (s == nullptr || !TargetOk(Str(target))) return std::string();
  return s->GetDraft(target, type);
}

std::string MentionsJson(int32_t type, const char* target) {
  MessageStore* s = Store("get_mentions");
  if (s == nullptr || !TargetOk(Str(target))) return EmptyMessages();
  return serializeMessageList(s->GetUnreadMentions(target, type));
}

// An empty keyword gives the empty list and does not match everything.
std::string SearchConversationsJson(const int32_t* types, int32_t count, const char* keyword) {
  MessageStore* s = Store("search_conv");
  if (s == nullptr || keyword == nullptr || *keyword == '\0') return EmptyConversations();
  return serializeConversationList(s->SearchConversations(keyword, Types(types, count), {}));
}

}  // namespace

extern "C" {

// The first argument of Guard is evaluated before the body runs, so out already holds the empty
// list when the real work starts. If the body cannot finish, the host still finds valid JSON
// there. The other exports ending in N follow the same pattern, each with its own empty value.
size_t getConversationListN(const int32_t* types, int32_t count, char* out, size_t capacity) {
  return Guard<size_t>(CopyOut(EmptyConversations(), out, capacity), "getConversationList",
                       [&] { return CopyOut(ConversationListJson(types, count), out, capacity); });
}

// This form has no capacity argument and tells CopyOut that kListBufferBytes are available, so the
// host's buffer must be at least that large.
void getConversationList(const int32_t* types, int32_t count, char* out) {
  getConversationListN(types, count, out, kListBufferBytes);
}

size_t getConversationN(int32_t type, const char* target_id, char* out, size_t capacity) {
  return Guard<size_t>(CopyOut(std::string(), out, capacity), "getConversation",
                       [&] { return CopyOut(ConversationJson(type, target_id), out, capacity); });
}

// Single records assume kRecordBufferBytes in the host's buffer, not the size used for lists.
void getConversation(int32_t type, const char* target_id, char* out) {
  getConversationN(type, target_id, out, kRecordBufferBytes);
}

int32_t getTotalUnreadCount(const int32_t* types, int32_t count) {
  return Guard<int32_t>(0, "getTotalUnreadCount", [&]() -> int32_t {
    MessageStore* s = Store("get_unread");
    if (s == nullptr) return 0;
    std::vector<int32_t> list = Types(types, count);
    // Only a count of exactly 0 selects the default types, whatever the types pointer is. A
    // negative count goes on with the list that Types made.
    if (count == 0) list.assign(std::begin(kDefaultUnreadTypes), std::end(kDefaultUnreadTypes));
    // A negative number from the store is reported as 0 and never reaches the host.
    return std::max(0, s->GetUnreadCountByTypes(list));
  });
}

int32_t getUnreadCount(int32_t type, const char* target_id) {
  return Guard<int32_t>(0, "getUnreadCount", [&]() -> int32_t {
    MessageStore* s = Store("get_unread");
    if (s == nullptr || !TargetOk(Str(target_id))) return 0;
    return s->GetUnreadCount(target_id, type);
  });
}

int32_t getUnreadCountByConversation(const char** target_ids, const int32_t* types, int32_t count) {
  return Guard<int32_t>(0, "getUnreadCountByConversation", [&]() -> int32_t {
    if (count <= 0 || target_ids == nullptr || types == nullptr) return 0;
    MessageStore* s = Store("get_unread");
    if (s == nullptr) return 0;
    std::vector<std::pair<std::string, int32_t>> list;
    // A refused target is dropped together with its type, so the pairs stay matched. If the second
    // of the targets a, b, c with types 1, 3, 1 is refused, the list holds (a, 1) and (c, 1).
    for (int32_t i = 0; i < count; ++i)
      if (TargetOk(Str(target_ids[i]))) list.emplace_back(target_ids[i], types[i]);
    // With no usable target left the answer is 0 and the store is not asked.
    return list.empty() ? 0 : s->GetUnreadCountOf(list);
  });
}

// An empty target is turned down without a log line, while one that fails TargetOk is logged. Both
// tests come before the store is fetched.
uint8_t clearUnreadCount(int32_t type, const char* target_id) {
  return Guard<uint8_t>(0, "clearUnreadCount", [&]() -> uint8_t {
    const std::string t = Str(target_id);
    if (t.empty()) return 0;
    if (!TargetOk(t)) {
      Log(kLogError, kStorageTag, "P-reason-C;;;clear_unread;;;parameter invalid");
      return 0;
    }
    MessageStore* s = Store("clear_unread");
    return s != nullptr ? Flag(s->ClearUnread(t, type)) : 0;
  });
}

// Shared by two exports that do the same thing under different names. Both run under the guard
// name "clearUnreadByReceipt". Unlike clearUnreadCount, it passes a time to the store as the limit
// for what is marked read.
static uint8_t ClearUnreadUntil(int32_t type, const char* target_id, int64_t time) {
  return Guard<uint8_t>(0, "clearUnreadByReceipt", [&]() -> uint8_t {
    if (!TargetOk(Str(target_id))) {
      Log(kLogError, kStorageTag, "P-reason-C;;;clear_unread;;;parameter invalid");
      return 0;
    }
    MessageStore* s = Store("clear_unread");
    return s != nullptr ? Flag(s->MarkReadUntil(target_id, type, time)) : 0;
  });
}

uint8_t clearUnreadByReceipt(int32_t type, const char* target_id, int64_t time) {
  return ClearUnreadUntil(type, target_id, time);
}
uint8_t clearUnreadCountByTimestamp(int32_t type, const char* target_id, int64_t time) {
  return ClearUnreadUntil(type, target_id, time);
}

// Removes the conversation on the server and in the local store. Without a client it stops before
// touching the store, so a local removal always goes along with a remote request.
uint8_t removeConversation(int32_t type, const char* target_id) {
  return Guard<uint8_t>(0, "removeConversation", [&]() -> uint8_t {
    const std::string t = Str(target_id);
    if (t.empty()) {
      Log(kLogWarning, kStorageTag, "Unable remove empty conversation");
      return 0;
    }
    if (!TargetOk(t)) {
      Log(kLogError, kStorageTag, "P-reason-C;;;rm_conv;;;parameter invalid");
      return 0;
    }
    MessageStore* s = Store("rm_conv");
    if (s == nullptr) return 0;
    VeskIMLib* lib = Lib();
    if (lib == nullptr) {
      Log(kLogError, kStorageTag, "P-reason-C;;;rm_conv;;;client uninitialized");
      return 0;
    }
    // The listener is empty, so nothing here hears how the remote removal ended. The return value
    // speaks only for the local one.
    VeskCloud::LaunchCommand(
        lib->context(),
        std::make_unique<VeskCloud::CSimpleStatusCommand>(
            VeskCloud::SimpleRequest::kRemoveRemoteConversation,
            VeskCloud::SimpleArgs{.text = t, .number = type}, VeskCloud::ResultListener()));
    return Flag(s->RemoveConversation(t, type));
  });
}

uint8_t clearConversations(const int32_t* types, int32_t count) {
  return Guard<uint8_t>(0, "clearConversations", [&]() -> uint8_t {
    MessageStore* s = Store("clear_conv");
    if (s == nullptr) return 0;
    std::vector<int32_t> list = Types(types, count);
    // A count of 0 means all types, with both ends of the range included. A list that is empty for
    // any other reason deletes nothing and returns 0, so a bad argument does not turn into a full
    // wipe.
    if (count == 0)
      for (int32_t t = kFirstConversationType; t <= kLastConversationType; ++t) list.push_back(t);
    return list.empty() ? 0 : Flag(s->DeleteByTypes(list));
  });
}

// Works on the local store alone; no remote command is started, unlike in removeConversation.
uint8_t clearMessages(int32_t type, const char* target_id) {
  return Guard<uint8_t>(0, "clearMessages", [&]() -> uint8_t {
    if (!TargetOk(Str(target_id))) return 0;
    MessageStore* s = Store("clear_msg");
    return s != nullptr ? Flag(s->DeleteConversationMessages(target_id, type)) : 0;
  });
}

uint8_t setConversationHidden(int32_t type, const char* target_id, int32_t flag) {
  return Guard<uint8_t>(0, "setConversationHidden", [&]() -> uint8_t {
    // This test also rules out a null pointer, which the later TargetOk and SetHidden calls depend
    // on because they take target_id directly. setConversationToTop relies on the same order.
    if (Str(target_id).empty()) {
      Log(kLogWarning, kStorageTag, "Unable set empty conversation hidden");
      return 0;
    }
    MessageStore* s = Store("set_hidden");
    // The && binds tighter than the ?:, so the store is called only if both tests pass, and any
    // other case gives 0. Each non-zero flag counts as true.
    return s != nullptr && TargetOk(target_id) ? Flag(s->SetHidden(target_id, type, flag != 0)) : 0;
  });
}

uint8_t setConversationToTop(int32_t type, const char* target_id, int32_t flag) {
  return Guard<uint8_t>(0, "setConversationToTop", [&]() -> uint8_t {
    if (Str(target_id).empty()) {
      Log(kLogWarning, kStorageTag, "Unable set empty conversation top");
      return 0;
    }
    MessageStore* s = Store("set_top");
    return s != nullptr && TargetOk(target_id) ? Flag(s->SetTop(target_id, type, flag != 0)) : 0;
  });
}

// The text goes through Str, but the target is handed over as a raw pointer once it has passed the
// check.
uint8_t saveTextMessageDraft(int32_t type, const char* target_id, const char* text) {
  return Guard<uint8_t>(0, "saveTextMessageDraft", [&]() -> uint8_t {
    MessageStore* s = Store("save_draft");
    if (s == nullptr || !TargetOk(Str(target_id))) return 0;
    return Flag(s->SetDraft(target_id, type, Str(text)));
  });
}

// Clearing means storing an empty draft, so the store and target checks of saveTextMessageDraft
// apply here too.
uint8_t clearTextMessageDraft(int32_t type, const char* target_id) {
  return saveTextMessageDraft(type, target_id, "");
}

size_t getTextMessageDraftN(int32_t type, const char* target_id, char* out, size_t capacity) {
  return Guard<size_t>(CopyOut(std::string(), out, capacity), "getTextMessageDraft",
                       [&] { return CopyOut(DraftText(type, target_id), out, capacity); });
}

void getTextMessageDraft(int32_t type, const char* target_id, char* out) {
  getTextMessageDraftN(type, target_id, out, kRecordBufferBytes);
}

// Falls back to the empty message list, whereas the draft export falls back to an empty string,
// because the host parses this result as JSON.
size_t getUnreadMentionedMessagesN(int32_t type, const char* target_id, char* out,
                                   size_t capacity) {
  return Guard<size_t>(CopyOut(EmptyMessages(), out, capacity), "getUnreadMentionedMessages",
                       [&] { return CopyOut(MentionsJson(type, target_id), out, capacity); });
}

void getUnreadMentionedMessages(int32_t type, const char* target_id, char* out) {
  getUnreadMentionedMessagesN(type, target_id, out, kListBufferBytes);
}

uint8_t setReceiptStatus(int32_t type, const char* target_id, int64_t time, const char* text) {
  return Guard<uint8_t>(0, "setReceiptStatus", [&]() -> uint8_t {
    MessageStore* s = Store("set_receipt");
    if (s == nullptr || !TargetOk(Str(target_id))) return 0;
    return Flag(s->SetConversationExtra(target_id, type, time, Str(text)));
  });
}

// Marks sent messages up to the given time, while ClearUnreadUntil uses a different store call for
// the unread side.
uint8_t updateMessageReceiptStatus(int32_t type, const char* target_id, int64_t time) {
  return Guard<uint8_t>(0, "updateMessageReceiptStatus", [&]() -> uint8_t {
    MessageStore* s = Store("update_receipt");
    if (s == nullptr || !TargetOk(Str(target_id))) return 0;
    return Flag(s->MarkSentReadUntil(target_id, type, time));
  });
}

// The host knows only the message uid, so the message is loaded first, and its target, type and
// sent time say where the text goes. It ends up in the same conversation extra that
// setReceiptStatus writes. An unknown uid returns 0 and changes nothing.
uint8_t updateReadReceiptRequestInfo(const char* uid, const char* text) {
  return Guard<uint8_t>(0, "updateReadReceiptRequestInfo", [&]() -> uint8_t {
    MessageStore* s = Store("update_receipt_info");
    if (s == nullptr || uid == nullptr || *uid == '\0') return 0;
    Message m;
    if (!s->GetMessageByUid(uid, &m)) return 0;
    return Flag(s->SetConversationExtra(m.targetId, m.conversationType, m.sentTime, Str(text)));
  });
}

size_t searchConversationByContentN(const int32_t* types, int32_t count, const char* keyword,
                                    char* out, size_t capacity) {
  return Guard<size_t>(
      CopyOut(EmptyConversations(), out, capacity), "searchConversationByContent",
      [&] { return CopyOut(SearchConversationsJson(types, count, keyword), out, capacity); });
}

void searchConversationByContent(const int32_t* types, int32_t count, const char* keyword,
                                 char* out) {
  searchConversationByContentN(types, count, keyword, out, kListBufferBytes);
}

// Answers through the callback, with the empty list for bad input, so the host need not treat that
// case separately. The unnamed pointer argument is ignored.
void searchMessageByContent(int32_t type, const char* target_id, const char* keyword, int64_t time,
                            int32_t count, const int32_t*, ListFn callback) {
  GuardVoid("searchMessageByContent", [&] {
    if (callback == nullptr) return;
    MessageStore* s = Store("search_msg");
    // A count of 0 lists every match.
    if (s == nullptr || !TargetOk(Str(target_id)) || keyword == nullptr || *keyword == '\0' ||
        count < 0) {
      callback(EmptyMessages().c_str());
      return;
    }
    // A time of 0 or less means no upper limit: 0 becomes INT64_MAX, while 5000 is passed on as
    // 5000.
    const int64_t before = time > 0 ? time : INT64_MAX;
    // The JSON is a temporary that lasts until the callback returns, so the host has to copy it to
    // keep it.
    callback(
        serializeMessageList(s->SearchMessages(target_id, type, keyword, before, count)).c_str());
  });
}

}  // extern "C"
