// The C exports. Each one checks its arguments, reaches the client object,
// the store or the engine, and never lets an exception out.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chatcore/api/api_constants.h"
#include "chatcore/api/chatcore_api.h"
#include "chatcore/api/general_pair.h"
#include "chatcore/api/veskim_lib.h"
#include "chatcore/engine/message_commands.h"
#include "chatcore/engine/query_commands.h"
#include "chatcore/model/content_registry.h"
#include "chatcore/model/list_serializers.h"
#include "chatcore/navi/navi_client.h"
#include "chatcore/platform/log.h"
#include "chatcore/platform/os_socket.h"
#include "chatcore/platform/platform.h"
#include "chatcore/protocol/protocol_log.h"
#include "chatcore/protocol/result_codes.h"
#include "chatcore/store/message_store.h"

using namespace VeskIM;
namespace rc = VeskCloud::rc;

namespace {

constexpr const char* kStorageTag = "Storage";
constexpr const char* kMessageTag = "MessageModule";
constexpr const char* kLibTag = "QXIMLog";

// Built on first use and kept on the heap without ever being freed, so the returned reference
// stays valid even while static objects are being destroyed at exit. C++ makes the first
// initialisation of a function-local static thread-safe, so exports may race here. The three
// functions below work the same way, each holding the serialised form of an empty list of its own
// kind.
const std::string& EmptyMessages() {
  static const std::string* text = new std::string(serializeMessageList({}));
  return *text;
}
const std::string& EmptyConversations() {
  static const std::string* text = new std::string(serializeConversationList({}));
  return *text;
}
const std::string& EmptyValues() {
  static const std::string* text = new std::string(serializeStoreValueList({}));
  return *text;
}
const std::string& EmptyAccounts() {
  static const std::string* text = new std::string(serializeAccountList({}));
  return *text;
}

// Turns a null C string into an empty std::string, because constructing a std::string from a null
// pointer is undefined. Code further down relies on this to treat null and empty as the same
// input.
std::string Str(const char* s) { return s != nullptr ? std::string(s) : std::string(); }
// The limit counts bytes, not characters, so a target in a multi-byte encoding reaches it sooner.
// A target of exactly kMaxTargetIdBytes still passes.
bool TargetOk(const std::string& t) { return !t.empty() && t.size() <= kMaxTargetIdBytes; }

// Copies `text` into out[0, capacity): at most capacity - 1 bytes and a zero.
size_t CopyOut(const std::string& text, char* out, size_t capacity) {
  // A null buffer or a capacity of 0 writes nothing, which lets a caller ask for the size first.
  // The test also protects the next line, where capacity - 1 would wrap round to a huge unsigned
  // value.
  if (out != nullptr && capacity > 0) {
    const size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  // The result is the size the whole text needs with its terminator, whatever was really written.
  // With "hello" and a capacity of 4 the buffer receives "hel" and a zero, and the result is 6; a
  // result greater than the capacity therefore means the text was cut.
  return text.size() + 1;
}

// Runs body and returns its result; an exception is logged under `what` and `fallback` is returned
// instead. The fallback is an ordinary argument, so it is evaluated before body starts. The buffer
// exports depend on that: their fallback is a CopyOut call that has already put an empty answer
// into the caller's buffer by the time body can throw.
template <class R, class F>
R Guard(R fallback, const char* what, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    Log(kLogError, kLibTag, "%s failed: %s", what, e.what());
  } catch (...) {
    Log(kLogError, kLibTag, "%s failed", what);
  }
  return fallback;
}

// Guard needs a value to return, so the wrapper gives it a dummy 0 and drops the result.
template <class F>
void GuardVoid(const char* what, F&& body) {
  Guard(0, what, [&] {
    body();
    return 0;
  });
}

// Gives the client object only once it reports itself initialised. The singleton can be reached
// before that through Instance(), so exports that need a working client must come through here and
// handle null.
VeskIMLib* Lib() {
  VeskIMLib& lib = VeskIMLib::Instance();
  return lib.initialised() ? &lib : nullptr;
}

// The store, or null (logged with the caller's tag) when it is not open.
MessageStore* Store(const char* tag) {
  MessageStore& s = MessageStore::Instance();
  if (!s.IsOpen()) {
    Log(kLogError, kStorageTag, "P-reason-C;;;%s;;;db not open", tag);
    return nullptr;
  }
  return &s;
}

// Copies the caller's array, so the pointer isn't needed after the call. A null pointer or a count
// of 0 or less gives an empty vector, which hides the difference between "no types given" and "bad
// arguments"; exports that care test count == 0 themselves.
std::vector<int32_t> Types(const int32_t* types, int32_t count) {
  if (types == nullptr || count <= 0) return {};
  return std::vector<int32_t>(types, types + count);
}

// ---- The registered C callbacks and their adapters -------------------------------

std::atomic<ConnectCallbackFn> g_connect{nullptr};
std::atomic<MessageCallbackFn> g_message{nullptr};
std::atomic<UserStatusCallbackFn> g_user_status{nullptr};

// The adapters turn listener calls from the client into calls of plain C functions. This one
// passes on the status number and leaves out the text that comes with it, since the C callback has
// no place for it.
class QXConnectionStatusListener final : public ConnectionStatusListener {
 public:
  void onStatus(int32_t status, const std::string&) override {
    // The pointer is loaded once into a local and that copy is both tested and called. Loading it
    // twice would let ResetClient store null between the test and the call.
    if (ConnectCallbackFn fn = g_connect.load()) fn(status);
  }
};

// Serves two kinds of event. Progress, success and failure belong to one send, so their callbacks
// are found in the registry by the message's requestSeq. Received messages have no send behind
// them and go to the one process-wide callback.
class QXMessageListener final : public MessageListener {
 public:
  explicit QXMessageListener(SendRegistry* registry) : registry_(registry) {}
  void onSendProgress(const Message& m, int32_t progress) override {
    auto r = registry_->Peek(m.requestSeq);
    // The JSON is a temporary that is destroyed once the callback returns, so C code must copy
    // whatever it wants to keep. The same holds for the other callbacks here that are handed text.
    if (r && r->progress) r->progress(m.serialize().c_str(), progress);
  }
  void onSendSucceeded(const Message& m, int32_t code) override {
    // Both outcomes fetch the entry with Take, while progress uses Peek, because progress may be
    // reported several times for one send and an outcome ends it. Keep the two apart when adding
    // another event.
    auto r = registry_->Take(m.requestSeq);
    if (r && r->success) r->success(m.serialize().c_str(), code);
  }
  void onSendFailed(const Message& m, int32_t code) override {
    auto r = registry_->Take(m.requestSeq);
    if (r && r->failure) r->failure(m.serialize().c_str(), code);
  }
  void onReceived(const Message& m, int32_t) override {
    // No callback, no JSON: a message nobody reads is not serialised.
    if (MessageCallbackFn fn = g_message.load()) fn(m.serialize().c_str());
  }

 private:
  // Not owned. It points into the client object, which has to outlive this adapter.
  SendRegistry* registry_;
};

class QXUserStatusListener final : public UserStatusListener {
 public:
  void onUserStatus(const std::string& user, const std::string& status) override {
    if (UserStatusCallbackFn fn = g_user_status.load()) fn(user.c_str(), status.c_str());
  }
};

// These two adapters hold no state of their own, so single static objects are enough and the
// addresses given to the client stay good for the life of the process. The message adapter is
// created during init instead, because it needs that client's registry.
QXConnectionStatusListener g_status_adapter;
QXUserStatusListener g_user_status_adapter;

// initWithAppkey's once: set by the first init that succeeds.
std::mutex g_init_mu;
bool g_init_done = false;  // guarded by g_init_mu

// Joins the two C functions into one listener that takes a single result code, so that commands
// and module calls can report success and failure through the same callable.
VeskCloud::ResultListener Pair(SuccessFn success, ErrorFn error) {
  return GeneralPair(success, error);
}

// Runs a command made by `make` when the engine client exists; otherwise
// the error function hears 33001.
template <class Make>
void RunCommand(ErrorFn error, Make&& make) {
  // The client is checked before make() runs, so no command is allocated that nobody would
  // execute.
  VeskIMLib* lib = Lib();
  if (lib == nullptr) {
    if (error) error(rc::kNotInitialized);
    return;
  }
  // make() is called right here, which is why the exports may capture their arguments by reference
  // in it. Listeners built inside it are different: the command can call them after the export has
  // returned, so they capture by value.
  VeskCloud::CCommand* c = make();
  // Attach gives the command the client's context and has to come before Execute, which starts the
  // work. The pointer is neither deleted nor touched after Execute; keep it that way, since the
  // command may already have finished by then.
  c->Attach(lib->context());
  c->Execute();
}

// A message that wasn't found still produces a full JSON record, marked by a messageId of -1, so
// the C side can parse every answer in the same way. Resetting m first throws away anything a
// failed lookup may have left in it, which is why it is taken by non-const reference.
std::string MessageJsonOrEmpty(bool found, Message& m) {
  if (!found) {
    Log(kLogWarning, kStorageTag, "get message failed, msg not exist");
    m = Message();
    m.messageId = -1;
  }
  return m.serialize();
}

// Collects local history as JSON. Each kind of bad input ends in the serialised empty list, never
// in an empty string, so the result can always be parsed as a list.
std::string HistoryJson(int32_t type, const char* target, int64_t boundary, int32_t count,
                        const char* object_name, int32_t older) {
  const std::string t = Str(target);
  if (t.empty() || count == 0) {
    Log(kLogWarning, kStorageTag, "get history messag failed. target is null or count == 0");
    return EmptyMessages();
  }
  MessageStore* s = Store("get_history");
  // A negative count is turned away here without the warning that a count of 0 gets above.
  if (s == nullptr || count < 0) return EmptyMessages();
  std::vector<std::string> names;
  // The store takes a list of names while the C interface offers one. A null or empty name leaves
  // the list empty, so no name is passed to the store as a filter.
  if (object_name != nullptr && *object_name != '\0') names.push_back(object_name);
  // Just the value 1 asks for older messages; 0, 2 or -1 all select the other direction.
  const bool is_older = older == 1;
  // Going back from time 0 would find nothing, so a boundary of 0 is read as "start at the
  // newest". For example, older = 1 with boundary = 0 queries from INT64_MAX, while older = 0 with
  // boundary = 0 keeps the 0 and goes forward from the beginning.
  if (is_older && boundary == 0) boundary = INT64_MAX;
  return serializeMessageList(s->GetHistory(t, type, boundary, count, names, is_older));
}

std::string ConversationListJson(const int32_t* types, int32_t count) {
  MessageStore* s = Store("get_conv_list");
  if (s == nullptr) return EmptyConversations();
  return serializeConversationList(s->GetConversationList(Types(types, count)));
}

std::string ConversationJson(int32_t type, const char* target) {
  MessageStore* s = Store("get_conv");
  Conversation c;
  // The order of the tests matters: a closed store and a null target are ruled out before
  // GetConversation is given the raw pointer. Every failure returns an empty string here, not a
  // placeholder record as the message lookups do.
  if (s == nullptr || !TargetOk(Str(target)) || !s->GetConversation(target, type, &c))
    return std::string();
  return c.serialize();
}

std::string MessageByIdJson(int32_t id) {
  Message m;
  MessageStore* s = Store("get_msg");
  // Evaluation stops at the first false part, so the store pointer is used only when it isn't
  // null. An id of 0 or below counts as not found and doesn't reach the store.
  const bool found = s != nullptr && id > 0 && s->GetMessage(id, &m);
  return MessageJsonOrEmpty(found, m);
}

std::string MessageByUidJson(const char* uid) {
  Message m;
  MessageStore* s = Store("get_msg");
  // The null and empty tests must stay ahead of the lookup, which receives uid as it is. An empty
  // uid is reported as not found.
  const bool found = s != nullptr && uid != nullptr && *uid != '\0' && s->GetMessageByUid(uid, &m);
  return MessageJsonOrEmpty(found, m);
}

std::string AccountsJson() {
  MessageStore* s = Store("get_accounts");
  return s != nullptr ? serializeAccountList(s->GetAccounts()) : EmptyAccounts();
}

std::string StoreValueText(const char* key) {
  MessageStore* s = Store("get_key_value");
  std::string v;
  // A closed store, a null key and an empty key all end in empty text, which the caller can't tell
  // apart from a value that was stored empty.
  if (s != nullptr && key != nullptr && *key != '\0') s->GetValue(key, &v);
  return v;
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

std::string SearchConversationsJson(const int32_t* types, int32_t count, const char* keyword) {
  MessageStore* s = Store("search_conv");
  // Without a keyword the answer is an empty list; the search isn't run with an empty term.
  if (s == nullptr || keyword == nullptr || *keyword == '\0') return EmptyConversations();
  return serializeConversationList(s->SearchConversations(keyword, Types(types, count), {}));
}

// Hands the send to the message module and returns the record that send() gave back. It goes to
// Instance() directly and doesn't test for initialisation, so it must be called only after the
// caller has done so, as sendMessageN does.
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

// Fixes the C result of the yes/no exports at exactly 1 or 0.
uint8_t Flag(bool b) { return b ? 1 : 0; }

}  // namespace

extern "C" {

// ---- Start-up, connection and callbacks ------------------------------------------------

int32_t initWithAppkey(const char* app_key) {
  // The result is 0 on every path, a refused app key and a repeated call included. Once an init
  // has succeeded, later calls ignore their app_key; after one that failed, the next call tries
  // again with the key it is given.
  return Guard<int32_t>(0, "initWithAppkey", [&] {
    // Every call starts the socket library again, even once initialised.
    VeskCloud::os::StartSockets();
    // Held for the whole set-up, so two threads making the first call can't both initialise the
    // client and register the adapters. The second one waits, then finds g_init_done set and
    // leaves.
    std::lock_guard<std::mutex> lock(g_init_mu);
    if (g_init_done) return 0;
    VeskIMLib& lib = VeskIMLib::Instance();
    if (!lib.init(Str(app_key))) return 0;
    Log(kLogDebug, kLibTag, "init success");
    SetLogThreshold(kInitLogThreshold);
    VeskCloud::SetProtocolLogLevel(kProtocolLogCodes);
    // Lives as long as the client object that holds it (the process).
    auto* message_adapter = new QXMessageListener(&lib.registry());
    // The adapters are attached whether or not C callbacks have been set. They look the callbacks
    // up at each event, so the setXxxCallback exports may be called before or after init.
    lib.connectivity().addStatusListener(&g_status_adapter);
    lib.messages().addMessageListener(message_adapter);
    lib.messages().addUserStatusListener(&g_user_status_adapter);
    // Set last, so an exception in any step above leaves the flag false and a later call isn't
    // skipped.
    g_init_done = true;
    return 0;
  });
}

void setServerInfo(const char* navi_server, const char*) {
  GuardVoid("setServerInfo", [&] {
    // Needs no initialised client, so the server can be chosen before initWithAppkey. Null leaves
    // the present server in place, and the second parameter is accepted but not used.
    if (navi_server != nullptr) VeskCloud::CNavigation::Instance().SetServer(navi_server);
  });
}

void registerMessage(const char* object_name, int32_t flags) {
  GuardVoid("registerMessage", [&] {
    if (object_name == nullptr) return;
    const std::string name = object_name;
    // The content class is registered whatever the engine part says.
    bool engine_part = true;
    // Three cases are told apart. An empty name is logged and dropped. A name that is too long, or
    // a valid one given before init, is logged as well but still goes to the content registry,
    // with engine_part false. A valid name with a client present is registered with engine_part
    // true.
    if (name.empty() || name.size() > kMaxObjectNameBytes) {
      Log(kLogError, kMessageTag, "P-reason-C;;;reg_msg;;;parameter invalid");
      if (name.empty()) return;
      engine_part = false;
    } else if (Lib() == nullptr) {
      Log(kLogError, kMessageTag, "P-reason-C;;;reg_msg;;;client uninitialized");
      engine_part = false;
    }
    ContentRegistry::shared().registerMessage(name, flags, {}, engine_part);
  });
}

// Null changes nothing and simply returns the callback now set, so it serves as a query. A
// non-null function replaces the old one and the result is then normally that new function, not
// the previous one. The two setters below follow the same rule.
ConnectCallbackFn setConnectCallback(ConnectCallbackFn fn) {
  if (fn != nullptr) g_connect.store(fn);
  return g_connect.load();
}

MessageCallbackFn setMessageCallback(MessageCallbackFn fn) {
  if (fn != nullptr) g_message.store(fn);
  return g_message.load();
}

UserStatusCallbackFn setUserStatusCallback(UserStatusCallbackFn fn) {
  if (fn != nullptr) g_user_status.store(fn);
  return g_user_status.load();
}

void connectWithToken(const char* token, const char* user_id) {
  GuardVoid("connectWithToken", [&] {
    VeskIMLib* lib = Lib();
    // Without a token or a client the call ends quietly: nothing is logged and no callback is
    // called from here. A null user_id is allowed and passed on as an empty string.
    if (token == nullptr || lib == nullptr) return;
    lib->connectivity().connect(token, Str(user_id));
  });
}

void disconnect(void) {
  GuardVoid("disconnect", [&] {
    if (VeskIMLib* lib = Lib()) lib->connectivity().disconnect();
  });
}

int32_t getConnectionStatus(void) {
  VeskIMLib* lib = Lib();
  // Before init the answer is the ordinary disconnected status, so callers need no separate "not
  // initialised" case.
  return lib != nullptr ? lib->connectivity().status() : kStatusDisconnected;
}

// The level passed in is ignored; any call selects the fixed kDebugLogThreshold.
void setDebugLevel(int32_t) {
  GuardVoid("setDebugLevel", [] {
    SetLogThreshold(kDebugLogThreshold);
    Log(kLogDebug, kLibTag, "debug level is %d", kDebugLogThreshold);
    // Read back from LogThreshold(), so the threshold has to be set first. A value of 0 or below
    // turns on the full protocol log, and anything higher keeps it to kProtocolLogCodes.
    VeskCloud::SetProtocolLogLevel(LogThreshold() <= 0 ? kProtocolLogAll : kProtocolLogCodes);
  });
}

void setDeviceId(const char* device_id) {
  GuardVoid("setDeviceId", [&] {
    if (device_id == nullptr) return;
    VeskIMLib* lib = Lib();
    if (lib == nullptr) {
      Log(kLogError, kLibTag, "P-reason-C;;;set_deviceid;;;client uninitialized");
      return;
    }
    // The engine gets the id on every call, but the platform store is written only when the value
    // differs from the saved one, which avoids a needless write when an app sets the same id at
    // each start.
    lib->engine()->SetDeviceId(device_id);
    if (GetPlatform().readStoredValue(kDeviceTokenKey) != device_id)
      GetPlatform().storeValue(kDeviceTokenKey, device_id);
  });
}

void setEnvironment(int32_t flag) {
  GuardVoid("setEnvironment", [&] {
    VeskIMLib* lib = Lib();
    if (lib == nullptr) {
      Log(kLogError, kLibTag, "P-reason-C;;;set_environment;;;client uninitialized");
      return;
    }
    // Any non-zero flag counts as true, negative values included.
    lib->engine()->SetEnvironmentFlag(flag != 0);
  });
}

int64_t getDeltaTime(void) {
  VeskIMLib* lib = Lib();
  // The 0 returned without a client looks the same as a true offset of 0; the log line is what
  // tells them apart.
  if (lib == nullptr) {
    Log(kLogError, kLibTag, "P-reason-C;;;deltatime;;;client uninitialized");
    return 0;
  }
  return lib->engine()->clock_offset();
}

void registerCmdMessage(const char** object_names, int32_t count) {
  GuardVoid("registerCmdMessage", [&] {
    if (object_names == nullptr || count <= 0) return;
    VeskIMLib* lib = Lib();
    if (lib == nullptr) {
      Log(kLogError, kLibTag, "P-reason-C;;;reg_cmd;;;client uninitialized");
      return;
    }
    // Null and empty entries are skipped one by one, so a gap in the array doesn't stop the names
    // after it from being registered.
    for (int32_t i = 0; i < count; ++i)
      if (object_names[i] != nullptr && *object_names[i] != '\0')
        lib->types().RegisterCommandType(object_names[i]);
  });
}

// ---- Messages ------------------------------------------------------------------------

size_t sendMessageN(int32_t type, const char* target_id, const char* object_name,
                    const char* content, const char* push_content, const char* push_data,
                    SendCallbackFn progress, SendCallbackFn success, SendCallbackFn failure,
                    char* out, size_t capacity) {
  // Evaluating the fallback clears the caller's buffer before the send begins. Should the body
  // throw, the caller finds an empty string and receives 1, the size of the terminator alone;
  // otherwise the JSON written below replaces it.
  return Guard<size_t>(CopyOut(std::string(), out, capacity), "sendMessage", [&] {
    // Without a client the caller still gets a record: a fresh message holding the type and
    // target, with the status kSentFailed. The failure callback hears the same JSON before this
    // function returns, so it must be ready to run on the calling thread. Progress and success
    // aren't called on this path.
    if (Lib() == nullptr) {
      Message m;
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

// The forms without a capacity have to trust the caller: `out` must have room for
// kRecordBufferBytes bytes here, or for kListBufferBytes in the exports that return lists. They
// also drop the needed size, so a caller who must know whether the text was cut should use the N
// form.
void sendMessage(int32_t type, const char* target_id, const char* object_name, const char* content,
                 const char* push_content, const char* push_data, SendCallbackFn progress,
                 SendCallbackFn success, SendCallbackFn failure, char* out) {
  sendMessageN(type, target_id, object_name, content, push_content, push_data, progress, success,
               failure, out, kRecordBufferBytes);
}

size_t insertMessageN(int32_t type, const char* target_id, const char* sender_id,
                      const char* object_name, const char* content, int32_t, char* out,
                      size_t capacity) {
  // Takes no callbacks, so the returned record is all the caller learns about the insert. The
  // unnamed int32_t is accepted to keep the signature and isn't used.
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
  // List exports fall back to the serialised empty list, so that even after an exception the
  // buffer holds something a list parser accepts.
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
  // Three answers are possible: the message, a placeholder with messageId -1 when there is none,
  // and an empty string if the lookup threw an exception.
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
    if (ids == nullptr || count <= 0) return 0;
    MessageStore* s = Store("del_msg");
    if (s == nullptr) return 0;
    // The C interface uses 32-bit ids and the store takes 64-bit ones, so the vector is built from
    // the range with each id widened.
    return Flag(s->DeleteMessages(std::vector<int64_t>(ids, ids + count)));
  });
}

uint8_t setMessageContent(int32_t id, const char* content, const char* object_name) {
  return Guard<uint8_t>(0, "setMessageContent", [&]() -> uint8_t {
    if (content == nullptr || *content == '\0') return 0;
    const std::string name = Str(object_name);
    // An empty or null object name is accepted here, unlike in recallMessage; only one that is too
    // long is refused. Missing content was turned away above without a log line.
    if (id <= 0 || name.size() > kMaxObjectNameBytes) {
      Log(kLogError, kStorageTag, "P-reason-C;;;set_content;;;parameter invalid");
      return 0;
    }
    MessageStore* s = Store("set_content");
    if (s == nullptr) return 0;
    VeskIMLib* lib = Lib();
    // The text used for searching is worked out by the client's context from the type name and the
    // content. The edit itself needs only an open store, so without a client it still goes ahead
    // with an empty searchable text.
    const std::string searchable =
        lib != nullptr ? lib->context()->Searchable(name, content) : std::string();
    return Flag(s->SetContent(id, content, name, searchable));
  });
}

// Common body of the received and sent setters below. Both write through the same SetReadStatus
// call, so a change here affects both exports. The status is passed on as given.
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
    // Bad arguments are answered at once through the error function, before any command exists.
    // Null content is refused, but empty content passes; a null push_text is allowed and becomes
    // an empty string.
    if (name.empty() || name.size() > kMaxObjectNameBytes || content == nullptr ||
        target_id == nullptr) {
      Log(kLogError, kMessageTag, "P-reason-C;;;recall_msg;;;parameter invalid");
      if (error) error(rc::kInvalidArgument);
      return;
    }
    // This only logs and deliberately doesn't return: RunCommand makes the same check and reports
    // kNotInitialized. Calling the error function here too would make the caller hear it twice.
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
      // Captured by value below, since the command may answer after this function has returned.
      // The small lambda narrows the command's three-part result to the code that the pair
      // expects.
      auto pair = Pair(success, error);
      return new VeskCloud::CRecallMessageCommand(
          std::move(a), [pair](int code, const std::string&, int64_t) { pair(code); });
    });
  });
}

// ---- Conversations -----------------------------------------------------------------

size_t getConversationListN(const int32_t* types, int32_t count, char* out, size_t capacity) {
  return Guard<size_t>(CopyOut(EmptyConversations(), out, capacity), "getConversationList",
                       [&] { return CopyOut(ConversationListJson(types, count), out, capacity); });
}

void getConversationList(const int32_t* types, int32_t count, char* out) {
  getConversationListN(types, count, out, kListBufferBytes);
}

size_t getConversationN(int32_t type, const char* target_id, char* out, size_t capacity) {
  return Guard<size_t>(CopyOut(std::string(), out, capacity), "getConversation",
                       [&] { return CopyOut(ConversationJson(type, target_id), out, capacity); });
}

void getConversation(int32_t type, const char* target_id, char* out) {
  getConversationN(type, target_id, out, kRecordBufferBytes);
}

int32_t getTotalUnreadCount(const int32_t* types, int32_t count) {
  return Guard<int32_t>(0, "getTotalUnreadCount", [&]() -> int32_t {
    MessageStore* s = Store("get_unread");
    if (s == nullptr) return 0;
    std::vector<int32_t> list = Types(types, count);
    // A count of 0 means "the default types", even when the array pointer isn't null. A null array
    // with a count of 3 is different: Types returns an empty list and that is what the store is
    // asked about.
    if (count == 0) list.assign(std::begin(kDefaultUnreadTypes), std::end(kDefaultUnreadTypes));
    // Clamped so that a negative result from the store can't reach the caller as an unread count.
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
    // The two arrays run in parallel, and a target that fails the check is skipped together with
    // its type, so the pairs stay matched. With targets {"a", null, "b"} and types {1, 2, 3} the
    // list becomes ("a", 1), ("b", 3).
    for (int32_t i = 0; i < count; ++i)
      if (TargetOk(Str(target_ids[i]))) list.emplace_back(target_ids[i], types[i]);
    // If no usable target is left the answer is 0 and the store isn't queried.
    return list.empty() ? 0 : s->GetUnreadCountOf(list);
  });
}

uint8_t clearUnreadCount(int32_t type, const char* target_id) {
  return Guard<uint8_t>(0, "clearUnreadCount", [&]() -> uint8_t {
    const std::string t = Str(target_id);
    // An empty target is ignored quietly, while one that is too long is logged as an invalid
    // parameter.
    if (t.empty()) return 0;
    if (!TargetOk(t)) {
      Log(kLogError, kStorageTag, "P-reason-C;;;clear_unread;;;parameter invalid");
      return 0;
    }
    MessageStore* s = Store("clear_unread");
    return s != nullptr ? Flag(s->ClearUnread(t, type)) : 0;
  });
}

// Common body of the two exports below, which differ in name only. Both mark messages read up to
// the given time and log failures under the same name.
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
    // Removal needs both the open store and a client, because the conversation is removed remotely
    // as well as locally. If either is missing nothing is removed on either side.
    VeskIMLib* lib = Lib();
    if (lib == nullptr) {
      Log(kLogError, kStorageTag, "P-reason-C;;;rm_conv;;;client uninitialized");
      return 0;
    }
    auto* c = new VeskCloud::CRemoveRemoteConversationCommand(t, type);
    c->Attach(lib->context());
    // The remote command is started first and has no listener, so its outcome isn't reported. The
    // value returned to the caller speaks for the local removal alone.
    c->Execute();
    return Flag(s->RemoveConversation(t, type));
  });
}

uint8_t clearConversations(const int32_t* types, int32_t count) {
  return Guard<uint8_t>(0, "clearConversations", [&]() -> uint8_t {
    MessageStore* s = Store("clear_conv");
    if (s == nullptr) return 0;
    std::vector<int32_t> list = Types(types, count);
    // A count of 0 selects every type from kFirstConversationType to kLastConversationType, both
    // ends included, so the call then clears all of them whatever the array pointer is. A null
    // array with a positive count, or a negative count, leaves the list empty and deletes nothing.
    if (count == 0)
      for (int32_t t = kFirstConversationType; t <= kLastConversationType; ++t) list.push_back(t);
    return list.empty() ? 0 : Flag(s->DeleteByTypes(list));
  });
}

uint8_t clearMessages(int32_t type, const char* target_id) {
  return Guard<uint8_t>(0, "clearMessages", [&]() -> uint8_t {
    if (!TargetOk(Str(target_id))) return 0;
    MessageStore* s = Store("clear_msg");
    return s != nullptr ? Flag(s->DeleteConversationMessages(target_id, type)) : 0;
  });
}

uint8_t setConversationHidden(int32_t type, const char* target_id, int32_t flag) {
  return Guard<uint8_t>(0, "setConversationHidden", [&]() -> uint8_t {
    if (Str(target_id).empty()) {
      Log(kLogWarning, kStorageTag, "Unable set empty conversation hidden");
      return 0;
    }
    MessageStore* s = Store("set_hidden");
    // TargetOk receives the raw pointer, which is fine only because the empty test above has
    // already turned null away. A target that is too long gives 0 without a log line.
    // setConversationToTop follows the same steps.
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

uint8_t saveTextMessageDraft(int32_t type, const char* target_id, const char* text) {
  return Guard<uint8_t>(0, "saveTextMessageDraft", [&]() -> uint8_t {
    MessageStore* s = Store("save_draft");
    if (s == nullptr || !TargetOk(Str(target_id))) return 0;
    // Null text is saved as an empty draft and isn't treated as an error.
    return Flag(s->SetDraft(target_id, type, Str(text)));
  });
}

// Goes through the save path, so the same store and target checks apply and the draft is
// overwritten, not deleted by a separate store call.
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
    // The receipt data is kept on the conversation, as a time and a text, and not on a single
    // message. Null text is stored as an empty string.
    return Flag(s->SetConversationExtra(target_id, type, time, Str(text)));
  });
}

uint8_t updateMessageReceiptStatus(int32_t type, const char* target_id, int64_t time) {
  return Guard<uint8_t>(0, "updateMessageReceiptStatus", [&]() -> uint8_t {
    MessageStore* s = Store("update_receipt");
    if (s == nullptr || !TargetOk(Str(target_id))) return 0;
    return Flag(s->MarkSentReadUntil(target_id, type, time));
  });
}

uint8_t updateReadReceiptRequestInfo(const char* uid, const char* text) {
  return Guard<uint8_t>(0, "updateReadReceiptRequestInfo", [&]() -> uint8_t {
    MessageStore* s = Store("update_receipt_info");
    if (s == nullptr || uid == nullptr || *uid == '\0') return 0;
    Message m;
    // The uid serves only to find the message; its own target, type and sent time then decide
    // where the text goes. The write therefore lands in the same conversation extra that
    // setReceiptStatus sets, and an unknown uid writes nothing and returns 0.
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

void searchMessageByContent(int32_t type, const char* target_id, const char* keyword, int64_t time,
                            int32_t count, const int32_t*, ListFn callback) {
  GuardVoid("searchMessageByContent", [&] {
    // The callback is the only way to deliver a result, so without one the search isn't run at
    // all. Otherwise it is called before this function returns, with an empty list for bad input
    // or a closed store. The unnamed array parameter isn't used.
    if (callback == nullptr) return;
    MessageStore* s = Store("search_msg");
    // A count of 0 lists every match.
    if (s == nullptr || !TargetOk(Str(target_id)) || keyword == nullptr || *keyword == '\0' ||
        count < 0) {
      callback(EmptyMessages().c_str());
      return;
    }
    // A time of 0 or below means no upper limit: 0 becomes INT64_MAX, while 5000 stays 5000.
    const int64_t before = time > 0 ? time : INT64_MAX;
    callback(
        serializeMessageList(s->SearchMessages(target_id, type, keyword, before, count)).c_str());
  });
}

// ---- Key-value store and accounts -------------------------------------------------------

uint8_t setStoreValue(const char* key, const char* value) {
  return Guard<uint8_t>(0, "setStoreValue", [&]() -> uint8_t {
    MessageStore* s = Store("set_key_value");
    // A key is required, but a null value is accepted and stored as an empty string.
    if (s == nullptr || key == nullptr || *key == '\0') return 0;
    return Flag(s->SetValue(key, Str(value)));
  });
}

size_t getStoreValueN(const char* key, char* out, size_t capacity) {
  return Guard<size_t>(CopyOut(std::string(), out, capacity), "getStoreValue",
                       [&] { return CopyOut(StoreValueText(key), out, capacity); });
}

void getStoreValue(const char* key, char* out) { getStoreValueN(key, out, kRecordBufferBytes); }

void searchValues(const char* key_pattern, ListFn callback) {
  GuardVoid("searchValues", [&] {
    if (callback == nullptr) return;
    MessageStore* s = Store("search_key_value");
    // Only a null pattern is refused; an empty one is passed on, and SearchValues decides what it
    // matches.
    if (s == nullptr || key_pattern == nullptr) {
      callback(EmptyValues().c_str());
      return;
    }
    callback(serializeStoreValueList(s->SearchValues(key_pattern)).c_str());
  });
}

size_t getAccountsN(char* out, size_t capacity) {
  return Guard<size_t>(CopyOut(EmptyAccounts(), out, capacity), "getAccounts",
                       [&] { return CopyOut(AccountsJson(), out, capacity); });
}

void getAccounts(char* out) { getAccountsN(out, kListBufferBytes); }

// ---- Chatrooms ----------------------------------------------------------------------

static void JoinRoom(const char* room, int32_t count, bool existing, SuccessFn success,
                     ErrorFn error) {
  GuardVoid("joinChatroom", [&] {
    VeskIMLib* lib = Lib();
    // Made before the client check, so that a missing client is reported through the same listener
    // as a result from the server.
    auto pair = Pair(success, error);
    if (lib == nullptr) {
      pair(rc::kNotInitialized);
      return;
    }
    lib->messages().joinChatroom(Str(room), count, existing, pair);
  });
}

// This export and joinExistChatRoom share JoinRoom and differ only in the `existing` flag it
// passes to the message module.
void joinChatroom(const char* room, int32_t count, SuccessFn success, ErrorFn error) {
  JoinRoom(room, count, false, success, error);
}

void joinExistChatRoom(const char* room, int32_t count, SuccessFn success, ErrorFn error) {
  JoinRoom(room, count, true, success, error);
}

void quitChatroom(const char* room, SuccessFn success, ErrorFn error) {
  GuardVoid("quitChatroom", [&] {
    VeskIMLib* lib = Lib();
    auto pair = Pair(success, error);
    if (lib == nullptr) {
      pair(rc::kNotInitialized);
      return;
    }
    lib->messages().quitChatroom(Str(room), pair);
  });
}

void getChatroomInfo(const char* room, int32_t count, int32_t order, ChatroomInfoFn success,
                     ErrorFn error) {
  GuardVoid("getChatroomInfo", [&] {
    RunCommand(error, [&] {
      return new VeskCloud::CQueryChatroomInfoCommand(
          Str(room), count, order,
          [success, error](int code, int32_t, const std::vector<VeskCloud::ChatroomMember>& ms) {
            if (code != rc::kOk) {
              if (error) error(code);
              return;
            }
            if (success == nullptr) return;
            // The array belongs to this listener and is gone after the success callback, so C code
            // must copy the records it needs. With no members the count is 0 and the pointer may
            // be null, so the receiver has to go by the count.
            std::vector<ChatroomMemberRecord> records(ms.size());
            for (size_t i = 0; i < ms.size(); ++i) {
              ChatroomMemberRecord& r = records[i];
              // Clears the whole record, padding and the unused tail of user_id included, so C
              // code sees no leftover bytes.
              std::memset(&r, 0, sizeof r);
              // user_id is an array inside the record, so sizeof gives its real capacity. A longer
              // id is cut to fit and still ends in a zero.
              CopyOut(ms[i].user_id, r.user_id, sizeof r.user_id);
              r.join_time = ms[i].join_time;
            }
            success(records.data(), static_cast<int32_t>(records.size()));
          });
    });
  });
}

// Shared by the chatroom and the conversation history exports. The callback has no place for an
// error code, so a failed request arrives as an empty list with a "more" value of 0, the same as a
// history that has come to its end.
static VeskCloud::GetRemoteHistoryMessageListener HistoryListener(MessageListFn callback) {
  return [callback](int code, const std::vector<VeskCloud::SyncedMessage>& ms, int64_t, bool more) {
    if (callback == nullptr) return;
    if (code != rc::kOk) {
      callback(EmptyMessages().c_str(), 0);
      return;
    }
    std::vector<Message> list;
    list.reserve(ms.size());
    // Converting to Message gives remote history the same JSON form as the messages read from the
    // local store.
    for (const auto& m : ms) list.push_back(MessageModule::FromSynced(m));
    callback(serializeMessageList(list).c_str(), more ? 1 : 0);
  };
}

void getChatroomHistoryMessage(const char* room, int64_t time, int32_t count, int32_t order,
                               MessageListFn callback) {
  GuardVoid("getChatroomHistoryMessage", [&] {
    // Tested here because RunCommand is given no error function and would return without a word;
    // the callback would then wait for an answer that doesn't come. getRemoteHistoryMessages does
    // the same for the same reason.
    if (Lib() == nullptr) {
      if (callback) callback(EmptyMessages().c_str(), 0);
      return;
    }
    RunCommand(nullptr, [&] {
      return new VeskCloud::CChatroomHistoryCommand(Str(room), time, count, order,
                                                    HistoryListener(callback));
    });
  });
}

void getRemoteHistoryMessages(int32_t type, const char* target_id, int64_t time, int32_t count,
                              MessageListFn callback) {
  GuardVoid("getRemoteHistoryMessages", [&] {
    if (Lib() == nullptr) {
      if (callback) callback(EmptyMessages().c_str(), 0);
      return;
    }
    RunCommand(nullptr, [&] {
      return new VeskCloud::CHistoryCommand(Str(target_id), type, time, count,
                                            HistoryListener(callback));
    });
  });
}

// ---- Engine commands with the general pair -------------------------------------------------

void clearRemoteHistoryMessages(int32_t type, const char* target_id, int64_t time,
                                SuccessFn success, ErrorFn error) {
  GuardVoid("clearRemoteHistoryMessages", [&] {
    auto pair = Pair(success, error);
    // The bare error function covers a missing client, and the pair covers the result of a command
    // that did run, so each failure is reported by one of them and not by both.
    RunCommand(error, [&] {
      return new VeskCloud::CCleanHistoryCommand(Str(target_id), type, time,
                                                 [pair](int code, int32_t) { pair(code); });
    });
  });
}

void addToBlacklist(const char* user_id, SuccessFn success, ErrorFn error) {
  GuardVoid("addToBlacklist", [&] {
    RunCommand(error, [&] {
      // Str copies the id, so the caller may free its string as soon as the call returns. A null
      // id becomes an empty one and is passed to the command without being refused here.
      return new VeskCloud::CAddBlacklistCommand(Str(user_id), Pair(success, error));
    });
  });
}

void removeFromBlacklist(const char* user_id, SuccessFn success, ErrorFn error) {
  GuardVoid("removeFromBlacklist", [&] {
    RunCommand(error, [&] {
      return new VeskCloud::CRemoveBlacklistCommand(Str(user_id), Pair(success, error));
    });
  });
}

// Shared by getBlacklist and getMessageBlockers. On failure only the error function is called.
static VeskCloud::GetBlacklistListener IdListListener(TextCountSuccessFn success, ErrorFn error) {
  return [success, error](const std::string& ids, int code) {
    if (code != rc::kOk) {
      if (error) error(code);
      return;
    }
    if (success == nullptr) return;
    std::string joined = ids;
    // The ids arrive one per line and the C callback expects them separated by semicolons. The
    // count is the number of separators plus one: "a\nb\nc" becomes "a;b;c" with 3. Empty text
    // needs its own case, since that sum would give 1 where there are no ids.
    std::replace(joined.begin(), joined.end(), '\n', ';');
    const int32_t n = joined.empty()
                          ? 0
                          : static_cast<int32_t>(std::count(joined.begin(), joined.end(), ';')) + 1;
    success(joined.c_str(), n);
  };
}

void getBlacklist(TextCountSuccessFn success, ErrorFn error) {
  GuardVoid("getBlacklist", [&] {
    RunCommand(error, [&] {
      return new VeskCloud::CBlacklistInfoCommand(IdListListener(success, error));
    });
  });
}

void getMessageBlockers(TextCountSuccessFn success, ErrorFn error) {
  GuardVoid("getMessageBlockers", [&] {
    RunCommand(error, [&] {
      return new VeskCloud::CGetMessageBlockersCommand(IdListListener(success, error));
    });
  });
}

// Passes either the code to the error function or the status to the success function, never both.
// A null function is skipped, so callers may leave out the side they don't need.
static VeskCloud::GetStatusAckListener StatusListener(StatusSuccessFn success, ErrorFn error) {
  return [success, error](int code, int32_t status) {
    if (code != rc::kOk) {
      if (error) error(code);
    } else if (success) {
      success(status);
    }
  };
}

void getBlacklistStatus(const char* user_id, StatusSuccessFn success, ErrorFn error) {
  GuardVoid("getBlacklistStatus", [&] {
    RunCommand(error, [&] {
      return new VeskCloud::CBlacklistStatusCommand(Str(user_id), StatusListener(success, error));
    });
  });
}

void getMessageBlockerStatus(const char* id, StatusSuccessFn success, ErrorFn error) {
  GuardVoid("getMessageBlockerStatus", [&] {
    RunCommand(error, [&] {
      return new VeskCloud::CGetMessageBlockerStatusCommand(Str(id),
                                                            StatusListener(success, error));
    });
  });
}

void addMessageBlocker(const char* id, int32_t period, SuccessFn success, ErrorFn error) {
  GuardVoid("addMessageBlocker", [&] {
    RunCommand(error, [&] {
      return new VeskCloud::CAddMessageBlockerCommand(Str(id), period, Pair(success, error));
    });
  });
}

void removeMessageBlocker(const char* id, SuccessFn success, ErrorFn error) {
  GuardVoid("removeMessageBlocker", [&] {
    RunCommand(error, [&] {
      return new VeskCloud::CRemoveMessageBlockerCommand(Str(id), Pair(success, error));
    });
  });
}

void getConversationNotificationStatus(int32_t type, const char* target_id,
                                       ByteStatusSuccessFn success, ErrorFn error) {
  GuardVoid("getConversationNotificationStatus", [&] {
    RunCommand(error, [&] {
      // Reading and setting share CBlockPushCommand. The last flag separates them: false here,
      // true in setConversationNotificationStatus, where the argument before it carries the wanted
      // state.
      return new VeskCloud::CBlockPushCommand(Str(target_id), type, false, false,
                                              [success, error](int code, int32_t status) {
                                                if (code != rc::kOk) {
                                                  if (error) error(code);
                                                } else if (success) {
                                                  success(static_cast<uint8_t>(status));
                                                }
                                              });
    });
  });
}

void setConversationNotificationStatus(int32_t type, const char* target_id, uint8_t status,
                                       SuccessFn success, ErrorFn error) {
  GuardVoid("setConversationNotificationStatus", [&] {
    auto pair = Pair(success, error);
    RunCommand(error, [&] {
      return new VeskCloud::CBlockPushCommand(Str(target_id), type, status != 0, true,
                                              [pair](int code, int32_t) { pair(code); });
    });
  });
}

// Used by the exports whose answer is one piece of text. The pointer given to the success function
// belongs to the listener's argument, so it must be copied if it is needed after the callback.
static VeskCloud::GetTokenListener TextListener(TextSuccessFn success, ErrorFn error) {
  return [success, error](int code, const std::string& text) {
    if (code != rc::kOk) {
      if (error) error(code);
    } else if (success) {
      success(text.c_str());
    }
  };
}

void getUploadToken(int32_t media_type, TextSuccessFn success, ErrorFn error) {
  GuardVoid("getUploadToken", [&] {
    RunCommand(error, [&] {
      return new VeskCloud::CGetUploadTokenCommand(media_type, TextListener(success, error));
    });
  });
}

void getDownloadUrl(int32_t type, const char* first, const char* second, TextSuccessFn success,
                    ErrorFn error) {
  GuardVoid("getDownloadUrl", [&] {
    RunCommand(error, [&] {
      return new VeskCloud::CGetDownloadUrlCommand(type, Str(first), Str(second),
                                                   TextListener(success, error));
    });
  });
}

void getVoIPKey(int32_t type, const char* first, const char* second, TextSuccessFn success,
                ErrorFn error) {
  GuardVoid("getVoIPKey", [&] {
    RunCommand(error, [&] {
      return new VeskCloud::CGetVoIPKeyCommand(type, Str(first), Str(second),
                                               TextListener(success, error));
    });
  });
}

void getUserStatus(const char* user_id, TextSuccessFn success, ErrorFn error) {
  GuardVoid("getUserStatus", [&] {
    RunCommand(error, [&] {
      return new VeskCloud::CGetUserStatusCommand(Str(user_id), TextListener(success, error));
    });
  });
}

void setUserStatus(int32_t status, SuccessFn success, ErrorFn error) {
  GuardVoid("setUserStatus", [&] {
    RunCommand(error,
               [&] { return new VeskCloud::CSetUserStatusCommand(status, Pair(success, error)); });
  });
}

void subscribeUserStatus(const char** user_ids, int32_t count, SuccessFn success, ErrorFn error) {
  GuardVoid("subscribeUserStatus", [&] {
    // Null entries are left out, and a null array or a count of 0 or below gives an empty list.
    // The command is still started in that case, so the outcome comes from it and not from a check
    // here.
    std::vector<std::string> ids;
    if (user_ids != nullptr)
      for (int32_t i = 0; i < count; ++i)
        if (user_ids[i] != nullptr) ids.emplace_back(user_ids[i]);
    RunCommand(error, [&] {
      return new VeskCloud::CSubscribeUserStatusCommand(ids, Pair(success, error));
    });
  });
}

void queryPushSetting(TextCountSuccessFn success, ErrorFn error) {
  GuardVoid("queryPushSetting", [&] {
    RunCommand(error, [&] {
      return new VeskCloud::CQueryPushSettingCommand(
          [success, error](int code, const std::string& start, int32_t period) {
            if (code != rc::kOk) {
              if (error) error(code);
            } else if (success) {
              // Carries two values, the start text and the period, which is why TextListener can't
              // be used for this answer.
              success(start.c_str(), period);
            }
          });
    });
  });
}

}  // extern "C"

// ---- Tests only --------------------------------------------------------------------------

namespace VeskIM::testing {

void ResetClient() {
  // Takes the same lock as initWithAppkey, so a reset can't run in the middle of a set-up.
  std::lock_guard<std::mutex> lock(g_init_mu);
  // The callbacks are cleared before the store is closed and the client renewed, so an event
  // raised during those steps finds no C function to call. The stores are direct because the
  // public setters ignore null.
  g_connect.store(nullptr);
  g_message.store(nullptr);
  g_user_status.store(nullptr);
  MessageStore::Instance().Close();
  VeskIMLib::RenewForTesting();
  SetLogThreshold(kLogError);
  VeskCloud::SetProtocolLogLevel(kProtocolLogAll);
  // Allows the next initWithAppkey to go through the full set-up again, which is needed because
  // the renewed client doesn't have the adapters registered by the earlier init.
  g_init_done = false;
}

}  // namespace VeskIM::testing
