// The message exports: send, insert, read, delete, edit and recall.
#include <string>
#include <utility>
#include <vector>

#include "chatcore/api/api_constants.h"
#include "chatcore/api/exports_support.h"
#include "chatcore/engine/message_commands.h"
#include "chatcore/model/list_serializers.h"

using namespace VeskIM;
using namespace VeskIM::exports_internal;
namespace rc = VeskCloud::rc;

namespace {

// Each message export follows one path: the variant ending in N enters a guard, a helper in the
// anonymous namespace builds a JSON string, and CopyOut puts it into the caller's buffer. The
// variants without N forward with a fixed capacity, so their callers must supply a buffer of at
// least that constant. Reads, deletes and edits work on the message store and give an empty,
// not-found or 0 answer when there is none. Sending and inserting go through the library instance
// instead, and recall hands a command to RunCommand and reports only through its callbacks.
std::string MessageJsonOrEmpty(bool found, Message& m) {
  if (!found) {
    Log(kLogWarning, kStorageTag, "get message failed, msg not exist");
    m = Message();
    m.messageId = -1;
  }
  return m.serialize();
}

// Returns the empty list, not an error, for an empty target, a count of 0 or less, or no store.
// Only a count of exactly 0 or an empty target logs the warning here; a negative count is turned
// away after the store lookup.
std::string HistoryJson(int32_t type, const char* target, int64_t boundary, int32_t count,
                        const char* object_name, int32_t older) {
  const std::string t = Str(target);
  if (t.empty() || count == 0) {
    Log(kLogWarning, kStorageTag, "get history messag failed. target is null or count == 0");
    return EmptyMessages();
  }
  MessageStore* s = Store("get_history");
  if (s == nullptr || count < 0) return EmptyMessages();
  // An empty list of names stands for no name given, so a null and an empty object_name reach the
  // store alike.
  std::vector<std::string> names;
  if (object_name != nullptr && *object_name != '\0') names.push_back(object_name);
  const bool is_older = older == 1;
  // Going back from boundary 0 would leave nothing below it, so 0 is raised to the largest value
  // and the page starts at the newest message. With older == 1, 0 becomes INT64_MAX while 500
  // stays 500; with other values of older, 0 is passed on as it is.
  if (is_older && boundary == 0) boundary = INT64_MAX;
  return serializeMessageList(s->GetHistory(t, type, boundary, count, names, is_older));
}

std::string MessageByIdJson(int32_t id) {
  Message m;
  MessageStore* s = Store("get_msg");
  // The order of the tests matters: the store is used only once it is known to exist, and ids of 0
  // or below never reach it. Any failure ends in the same record with messageId -1.
  const bool found = s != nullptr && id > 0 && s->GetMessage(id, &m);
  return MessageJsonOrEmpty(found, m);
}

std::string MessageByUidJson(const char* uid) {
  Message m;
  MessageStore* s = Store("get_msg");
  // The null test has to precede the dereference, and an empty uid counts as not found without a
  // query.
  const bool found = s != nullptr && uid != nullptr && *uid != '\0' && s->GetMessageByUid(uid, &m);
  return MessageJsonOrEmpty(found, m);
}

std::string SendJson(int32_t type, const char* target, const char* object_name, const char* content,
                     const char* push, const char* push_data, SendCallbackFn progress,
                     SendCallbackFn success, SendCallbackFn failure) {
  VeskIMLib& lib = VeskIMLib::Instance();
  Message m = lib.messages().send(type, Str(target), Str(object_name), Str(content), Str(push),
                                  Str(push_data), progress, success, failure);
  return m.serialize();
}

std::string InsertJson(int32_t type, const char* target, const char* sender,
                       const char* object_name, const char* content) {
  Message m = VeskIMLib::Instance().messages().insert(type, Str(target), Str(sender),
                                                      Str(object_name), Str(content));
  return m.serialize();
}

}  // namespace

extern "C" {

size_t sendMessageN(int32_t type, const char* target_id, const char* object_name,
                    const char* content, const char* push_content, const char* push_data,
                    SendCallbackFn progress, SendCallbackFn success, SendCallbackFn failure,
                    char* out, size_t capacity) {
  // The fallback CopyOut is an argument, so it is evaluated before the guarded body starts; out
  // has had the empty answer by then, and the body's own CopyOut replaces it.
  return Guard<size_t>(CopyOut(std::string(), out, capacity), "sendMessage", [&] {
    if (Lib() == nullptr) {
      Message m;
      // Without a library the reply is still a message record: type and target identify the
      // conversation and the status marks it failed. The failure callback gets the same JSON on
      // the caller's thread, before this function returns.
      m.conversationType = type;
      m.targetId = Str(target_id);
      m.status = kSentFailed;
      const std::string json = m.serialize();
      if (failure) failure(json.c_str(), rc::kNotInitialized);
      return CopyOut(json, out, capacity);
    }
    return CopyOut(SendJson(type, target_id, object_name, content, push_content, push_data,
                            progress, success, failure),
                   out, capacity);
  });
}

void sendMessage(int32_t type, const char* target_id, const char* object_name, const char* content,
                 const char* push_content, const char* push_data, SendCallbackFn progress,
                 SendCallbackFn success, SendCallbackFn failure, char* out) {
  sendMessageN(type, target_id, object_name, content, push_content, push_data, progress, success,
               failure, out, kRecordBufferBytes);
}

// The unnamed int32_t is accepted to keep the signature and has no effect on the inserted message.
size_t insertMessageN(int32_t type, const char* target_id, const char* sender_id,
                      const char* object_name, const char* content, int32_t, char* out,
                      size_t capacity) {
  return Guard<size_t>(CopyOut(std::string(), out, capacity), "insertMessage", [&] {
    return CopyOut(InsertJson(type, target_id, sender_id, object_name, content), out, capacity);
  });
}

void insertMessage(int32_t type, const char* target_id, const char* sender_id,
                   const char* object_name, const char* content, int32_t unused, char* out) {
  insertMessageN(type, target_id, sender_id, object_name, content, unused, out, kRecordBufferBytes);
}

size_t getHistoryMessagesN(int32_t type, const char* target_id, int64_t boundary, int32_t count,
                           const char* object_name, int32_t older, char* out, size_t capacity) {
  // The fallback here is the empty list rather than an empty string, so a caller that parses a
  // list gets one in either case.
  return Guard<size_t>(CopyOut(EmptyMessages(), out, capacity), "getHistoryMessages", [&] {
    return CopyOut(HistoryJson(type, target_id, boundary, count, object_name, older), out,
                   capacity);
  });
}

void getHistoryMessages(int32_t type, const char* target_id, int64_t boundary, int32_t count,
                        const char* object_name, int32_t older, char* out) {
  getHistoryMessagesN(type, target_id, boundary, count, object_name, older, out, kListBufferBytes);
}

size_t getMessageByIdN(int32_t id, char* out, size_t capacity) {
  return Guard<size_t>(CopyOut(std::string(), out, capacity), "getMessageById",
                       [&] { return CopyOut(MessageByIdJson(id), out, capacity); });
}

void getMessageById(int32_t id, char* out) { getMessageByIdN(id, out, kRecordBufferBytes); }

size_t getMessageByUIdN(const char* uid, char* out, size_t capacity) {
  return Guard<size_t>(CopyOut(std::string(), out, capacity), "getMessageByUId",
                       [&] { return CopyOut(MessageByUidJson(uid), out, capacity); });
}

void getMessageByUId(const char* uid, char* out) { getMessageByUIdN(uid, out, kRecordBufferBytes); }

uint8_t deleteMessages(const int32_t* ids, int32_t count) {
  return Guard<uint8_t>(0, "deleteMessages", [&]() -> uint8_t {
    // A count of 0 or less must be stopped before ids + count is formed, since a negative one
    // would give a reversed range.
    if (ids == nullptr || count <= 0) return 0;
    MessageStore* s = Store("del_msg");
    if (s == nullptr) return 0;
    // The range constructor widens each 32-bit id to the 64-bit type the store takes; ids {7, 9}
    // with count 2 become a vector of two int64_t.
    return Flag(s->DeleteMessages(std::vector<int64_t>(ids, ids + count)));
  });
}

uint8_t setMessageContent(int32_t id, const char* content, const char* object_name) {
  return Guard<uint8_t>(0, "setMessageContent", [&]() -> uint8_t {
    if (content == nullptr || *content == '\0') return 0;
    const std::string name = Str(object_name);
    // A name of exactly kMaxObjectNameBytes bytes passes and one byte more is refused. An empty
    // name is within the limit here, unlike in recallMessage.
    if (id <= 0 || name.size() > kMaxObjectNameBytes) {
      Log(kLogError, kStorageTag, "P-reason-C;;;set_content;;;parameter invalid");
      return 0;
    }
    MessageStore* s = Store("set_content");
    if (s == nullptr) return 0;
    VeskIMLib* lib = Lib();
    // The searchable text is derived from the new name and content and stored with them in one
    // call, so search data follows the edit. With no library instance it is stored empty.
    const std::string searchable =
        lib != nullptr ? lib->context()->Searchable(name, content) : std::string();
    return Flag(s->SetContent(id, content, name, searchable));
  });
}

// Shared body of the two status exports below; static keeps it out of the exported symbols.
static uint8_t SetMessageStatus(int32_t id, int32_t status) {
  return Guard<uint8_t>(0, "setMessageStatus", [&]() -> uint8_t {
    if (id <= 0) return 0;
    MessageStore* s = Store("set_status");
    return s != nullptr ? Flag(s->SetReadStatus(id, status)) : 0;
  });
}

uint8_t setMessageReceivedStatus(int32_t id, int32_t status) {
  return SetMessageStatus(id, status);
}
uint8_t setMessageSentStatus(int32_t id, int32_t status) { return SetMessageStatus(id, status); }

void recallMessage(const char* object_name, const char* content, const char* push_text,
                   int32_t message_id, const char* target_id, int32_t type, SuccessFn success,
                   ErrorFn error) {
  GuardVoid("recallMessage", [&] {
    const std::string name = Str(object_name);
    // Only null is refused for content and target_id, so empty strings pass, while the name must
    // be non-empty. The push text may be missing, as it goes through Str below.
    if (name.empty() || name.size() > kMaxObjectNameBytes || content == nullptr ||
        target_id == nullptr) {
      Log(kLogError, kMessageTag, "P-reason-C;;;recall_msg;;;parameter invalid");
      if (error) error(rc::kInvalidArgument);
      return;
    }
    if (Lib() == nullptr)
      Log(kLogError, kMessageTag, "P-reason-C;;;recall_msg;;;client uninitialized");
    RunCommand(error, [&] {
      VeskCloud::RecallArgs a;
      a.object_name = name;
      a.content = content;
      a.push_text = Str(push_text);
      a.local_id = message_id;
      a.target_id = target_id;
      a.type = type;
      // The completion holds its own copy of the pair because the locals of this export may be
      // gone when the command finishes. Only the code is passed on; the other two results are
      // dropped.
      auto pair = Pair(success, error);
      return std::make_unique<VeskCloud::CRecallMessageCommand>(
          std::move(a), [pair](int code, const std::string&, int64_t) { pair(code); });
    });
  });
}

}  // extern "C"
