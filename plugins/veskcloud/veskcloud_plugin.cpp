/*
 * Joins the application's method channel to the chat bridge in both directions. A method call
 * passes through a guard to a handler, which reads its arguments, calls a bridge export by name
 * and turns the returned buffer length, flag or integer into the reply. Events travel the other
 * way: the callbacks that "init" installs run on the library's threads and send through whichever
 * channel Shared holds at that moment. That state belongs to the process and not to a plugin
 * object, so a second InitPlugin replaces the channel for everyone, and events that arrive before
 * the first are dropped.
 */
#include "plugins/veskcloud/veskcloud_plugin.h"
#include "flutter/plugin/method_arguments.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/console.h"
#include "base/crash_reporter.h"
#include "flutter/plugin/method_channel.h"
#include "flutter/plugin/standard_codec.h"
#include "plugins/veskcloud/chatbridge_binding.h"
#include "plugins/veskcloud/result_buffer.h"
#include "plugins/veskcloud/result_text.h"

// The export of the bridge named like the function its header declares.
#define CHATBRIDGE_CALL(name) (ChatBridgeFunction<decltype(::name)>(#name))

namespace lumora::plugins::veskcloud {
namespace {

using deskhost::Ok;
using deskhost::Result;
using deskhost::Status;
using deskhost::plugin::CodecKind;
using deskhost::plugin::CodecMap;
using deskhost::plugin::CodecValue;
using deskhost::plugin::MethodChannel;

// The bridge bounds what it writes by these same sizes.
static_assert(kRecordBufferBytes == CHATBRIDGE_RECORD_BUFFER_BYTES);
// The exports receive a bare pointer without a size, so a buffer smaller than the bridge's own
// bound could be overrun; a mismatch stops the build instead.
static_assert(kListBufferBytes == CHATBRIDGE_LIST_BUFFER_BYTES);

constexpr int32_t kBridgeSuccess = CHATBRIDGE_FLAG_OK;
// Start value of last_status: a first status of 0 differs from -1 and is therefore sent.
constexpr int32_t kStatusNoneSent = -1;
// Sent as the messageId of every progress event; the message's JSON is not searched for an id.
constexpr int32_t kProgressMessageId = 0;
constexpr int32_t kHistoryOlder = 1;
constexpr int32_t kInsertValue = 1;
// Inserted messages always carry this object name, while sendMessage takes one from the
// application.
constexpr const char* kInsertObjectName = "QX:TxtMsg";

// ---- The channel shared with the callbacks ---------------------------------

struct Shared {
  // Guards the pointer only and is not held during a send. A status callback takes it while
  // holding status_mutex, so code that holds this one must not take status_mutex.
  std::mutex mutex;
  // Shared ownership keeps a channel alive for a thread that is still sending on it when
  // InitPlugin swaps in another.
  std::shared_ptr<MethodChannel> channel;  // GUARDED_BY(mutex)
  // Held while a status is compared, replaced and sent, so two library
  // threads never both send the same status and the application's last
  // status is always the one kept here.
  std::mutex status_mutex;
  // InitPlugin does not reset this, so a newly installed channel hears of the next change and not
  // of the current status.
  int32_t last_status = kStatusNoneSent;  // GUARDED_BY(status_mutex)
};

Shared& shared() {
  static Shared* s = new Shared();  // callbacks may run until the process ends
  return *s;
}

// Hands out a counted reference taken under the lock; null until InitPlugin has run.
std::shared_ptr<MethodChannel> channel() {
  std::lock_guard<std::mutex> lock(shared().mutex);
  return shared().channel;
}

// A value as one line of text: strings as they are, maps as map[k:v ...].
std::string describe(const CodecValue& v) {
  if (const auto* s = v.GetIf<std::string>()) return *s;
  if (const auto* i = v.GetIf<int32_t>()) return std::to_string(*i);
  // Keys and values are described recursively, so a map holding pct 40 reads map[pct:40] and a
  // nested map prints in full. Kinds not handled here, lists among them, show only their kind
  // name.
  if (const auto* m = v.GetIf<CodecMap>()) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [key, value] : *m) {
      if (!first) out += ' ';
      first = false;
      out += describe(key) + ":" + describe(value);
    }
    return out + "]";
  }
  return deskhost::plugin::KindName(v.kind());
}

// Sends one event to the application; a failure is printed, not retried.
void invoke(const char* method, const CodecValue& argument) {
  auto ch = channel();
  if (!ch) return;
  Status sent = ch->InvokeMethod(method, argument);
  if (!sent.ok()) deskhost::PrintLine(sent.error().Text());
}

// Prints before sending, so the event is on the console even when there is no channel to carry it.
void sendEvent(const char* method, const CodecValue& argument) {
  deskhost::PrintLine(method);
  deskhost::PrintLine(describe(argument));
  invoke(method, argument);
}

// ---- Callbacks (the chat library's threads) --------------------------------

// Every string on the channel must be UTF-8: a peer's invalid bytes become
// U+FFFD, as in results, instead of an event the application cannot decode.
std::string eventText(const char* message_json) {
  // The null check comes first because building a string view from a null pointer is undefined.
  return ValidUtf8(message_json != nullptr ? message_json : "");
}

intptr_t onMessage(const char* message_json) {
  const std::string json = eventText(message_json);
  deskhost::PrintLine("veskcloug: onMessage");
  deskhost::PrintLine(json);
  sendEvent("onMessage", json);
  return 0;
}

// Statuses 0, 0, 1 send two events, 0 and 1. The new status is stored before the send, so if that
// send fails, a repeat of the same status is still dropped. Calling invoke directly keeps statuses
// off the console, unlike the events that go through sendEvent.
intptr_t onConnectStatus(int32_t status) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.status_mutex);
  if (status == s.last_status) return 0;
  s.last_status = status;
  invoke("onConnectStatus", status);
  return 0;
}

// The JSON is only printed and never put on the channel, which is why it skips the UTF-8 repair
// the other message callbacks do.
intptr_t onSendProgress(const char* message_json, int32_t percent) {
  deskhost::PrintLine("goOnSendMessageProgress");
  deskhost::PrintLine(message_json != nullptr ? message_json : "");
  sendEvent("sendImageMessage.onProgress",
            CodecMap{{"messageId", kProgressMessageId}, {"pct", percent}});
  return 0;
}

intptr_t onSendSuccess(const char* message_json, int32_t /*code*/) {
  const std::string json = eventText(message_json);
  deskhost::PrintLine("goOnSendMessageOk");
  deskhost::PrintLine(json);
  sendEvent("msgSendOk", json);
  return 0;
}

// The callback receives a code but no error text, so errMessage is always empty and the
// application has to go by errCode.
intptr_t onSendFailure(const char* message_json, int32_t code) {
  const std::string json = eventText(message_json);
  deskhost::PrintLine("goOnSendMessageFailed");
  deskhost::PrintLine(json);
  sendEvent("msgSendFailed",
            CodecMap{{"errCode", code}, {"errMessage", std::string()}, {"message", json}});
  return 0;
}

// ---- Arguments ---------------------------------------------------------------

using deskhost::plugin::argument;
using deskhost::plugin::ArgumentError;
using deskhost::plugin::argumentOf;
using deskhost::plugin::intArg;
using deskhost::plugin::stringArg;
// Absent or null reads as the empty string; any other kind is refused.
std::string optionalStringArg(const CodecValue& args, const char* key) {
  // Arguments that are not a map count as an absent key, so Find is reached only on a map. The
  // result is a copy because an absent key leaves no string in args to refer to.
  const CodecValue* v = args.Is<CodecMap>() ? args.Find(key) : nullptr;
  if (v == nullptr || v->IsNull()) return std::string();
  return stringArg(args, key);
}
// An unknown type name is not refused: it becomes 0 and goes to the bridge as such.
int32_t typeArg(const CodecValue& args) { return ConversationTypeOf(stringArg(args, "type")); }

// ---- Results -------------------------------------------------------------------

// The first `length` bytes of `buf` as the reply text. A length that does not
// leave room for the terminating zero means the bridge's result did not fit.
CodecValue resultText(ResultBuffer& buf, size_t length) {
  // Recorded before the length check, so a list buffer whose result did not fit is also marked as
  // far-reached and stays out of the pool when the throw ends its lease.
  buf.set_reached(length);
  // A 50 MiB list buffer has 52428800 bytes: a length of 52428799 passes, 52428800 is refused.
  if (length >= buf.size()) {
    throw std::length_error("chatbridge result of " + std::to_string(length) +
                            " bytes does not fit the " + std::to_string(buf.size()) +
                            "-byte buffer");
  }
  // Makes the reply's own copy, since the buffer's lease ends when the handler returns. Reading by
  // length keeps stale bytes of a reused buffer out of the text.
  std::string text = ValidUtf8(std::string_view(buf.data(), length));
  deskhost::PrintLine("\"" + text + "\"");
  return CodecValue(std::move(text));
}

// Any value other than success becomes a plain false, not an error.
CodecValue flagReply(int32_t flag) { return CodecValue(flag == kBridgeSuccess); }

// ---- The guard ---------------------------------------------------------------

using Handler = std::function<CodecValue(const CodecValue&)>;

// Reports anything thrown inside `handler` and replies null instead.
deskhost::plugin::MethodHandlerFunc guarded(std::string method, Handler handler) {
  return [method = std::move(method),
          handler = std::move(handler)](const CodecValue& args) -> Result<CodecValue> {
    // Catching everything keeps a refused argument or an oversized result from unwinding into the
    // channel's code. The application receives a successful reply holding null, so it has to treat
    // null as failure.
    try {
      return handler(args);
    } catch (...) {
      const deskhost::CapturedException e = deskhost::ReportException(std::current_exception());
      deskhost::PrintLine("deskhost: recovered from panic while handling call for method '" +
                          method + "' on channel '" + kChannel + "': " + e.message);
      return CodecValue();
    }
  };
}

// ---- Methods -------------------------------------------------------------------

CodecValue init(const CodecValue& args) {
  // Read before the first bridge call, so a refused appKey leaves the bridge and its callbacks as
  // they were. The callbacks are plain functions without a context argument, which is why they
  // find their channel through Shared.
  const std::string& app_key = stringArg(args, "appKey");
  CHATBRIDGE_CALL(InitWithAppkey)(app_key.c_str());
  CHATBRIDGE_CALL(SetMessageCallback)(onMessage);
  CHATBRIDGE_CALL(SetConnectCallback)(onConnectStatus);
  CHATBRIDGE_CALL(SetSendProgressCallback)(onSendProgress);
  CHATBRIDGE_CALL(SetSendSuccessCallback)(onSendSuccess);
  CHATBRIDGE_CALL(SetSendFailureCallback)(onSendFailure);
  return true;
}

// True says only that the request was handed over, as ConnectWithToken returns nothing; status
// changes arrive later through onConnectStatus.
CodecValue connect(const CodecValue& args) {
  const std::string& token = stringArg(args, "token");
  const std::string& user_id = stringArg(args, "userId");
  CHATBRIDGE_CALL(ConnectWithToken)(token.c_str(), user_id.c_str());
  return true;
}

CodecValue disconnect(const CodecValue&) {
  CHATBRIDGE_CALL(Disconnect)();
  return true;
}

CodecValue connectionStatus(const CodecValue&) {
  return CodecValue(CHATBRIDGE_CALL(GetConnectionStatus)());
}

CodecValue totalUnreadCount(const CodecValue&) {
  return CodecValue(CHATBRIDGE_CALL(GetTotalUnreadCount)());
}

// Serves both getConversationList and getConversationListByPage. A call without arguments counts
// as 0, while arguments that are present must hold an integer count.
CodecValue conversationList(const CodecValue& args) {
  const int32_t count = args.IsNull() ? 0 : intArg(args, "count");
  auto buf = ResultBuffer::List();
  // The bridge call is an argument of resultText, so the buffer is filled before resultText reads
  // it.
  return resultText(
      buf, CHATBRIDGE_CALL(GetConversationList)(static_cast<uintptr_t>(count), buf.data()));
}

// Arguments are read before the buffer is taken, so a refused call costs no allocation. The other
// handlers that use a buffer keep this order.
CodecValue conversation(const CodecValue& args) {
  const std::string& target = stringArg(args, "targetId");
  const int32_t type = typeArg(args);
  auto buf = ResultBuffer::Record();
  return resultText(buf, CHATBRIDGE_CALL(GetConversation)(type, target.c_str(), buf.data()));
}

CodecValue historyMessages(const CodecValue& args) {
  const std::string& target = stringArg(args, "targetId");
  const int32_t type = typeArg(args);
  const int32_t count = intArg(args, "count");
  // Handed to the bridge as text, without being parsed as a number here.
  const std::string& oldest = stringArg(args, "oldestMessageId");
  const std::string& object_name = stringArg(args, "objectName");
  auto buf = ResultBuffer::List();
  return resultText(
      buf, CHATBRIDGE_CALL(GetHistoryMessages)(type, target.c_str(), oldest.c_str(), count,
                                               object_name.c_str(), kHistoryOlder, buf.data()));
}

CodecValue clearUnread(const CodecValue& args) {
  const std::string& target = stringArg(args, "targetId");
  return flagReply(CHATBRIDGE_CALL(ClearMessagesUnreadStatus)(typeArg(args), target.c_str()));
}

CodecValue removeConversation(const CodecValue& args) {
  const std::string& target = stringArg(args, "targetId");
  return flagReply(CHATBRIDGE_CALL(RemoveConversation)(typeArg(args), target.c_str()));
}

CodecValue insertMessage(const CodecValue& args) {
  const std::string& target = stringArg(args, "targetId");
  const int32_t type = typeArg(args);
  const std::string& sender = stringArg(args, "senderUserId");
  const std::string& content = stringArg(args, "content");
  auto buf = ResultBuffer::Record();
  return resultText(
      buf, CHATBRIDGE_CALL(InsertMessage)(type, target.c_str(), sender.c_str(), kInsertObjectName,
                                          content.c_str(), kInsertValue, buf.data()));
}

CodecValue sendMessage(const CodecValue& args) {
  const std::string& target = stringArg(args, "targetId");
  const int32_t type = typeArg(args);
  const std::string& content = stringArg(args, "content");
  const std::string& object_name = stringArg(args, "objectName");
  // Both push texts are optional; when absent the bridge gets an empty string, not a null pointer.
  const std::string push_content = optionalStringArg(args, "pushContent");
  const std::string push_data = optionalStringArg(args, "pushData");
  auto buf = ResultBuffer::Record();
  // The object name precedes the content here, but SetMessageContent takes the content first. All
  // are plain char pointers, so the compiler would not notice a swap.
  return resultText(buf, CHATBRIDGE_CALL(IMSendMessage)(type, target.c_str(), object_name.c_str(),
                                                        content.c_str(), push_content.c_str(),
                                                        push_data.c_str(), buf.data()));
}

CodecValue messageById(const CodecValue& args) {
  const int32_t id = intArg(args, "messageId");
  auto buf = ResultBuffer::Record();
  return resultText(buf, CHATBRIDGE_CALL(GetMessageById)(id, buf.data()));
}

CodecValue setMessageContent(const CodecValue& args) {
  const int32_t id = intArg(args, "messageId");
  const std::string& content = stringArg(args, "content");
  const std::string& object_name = stringArg(args, "objectName");
  return flagReply(CHATBRIDGE_CALL(SetMessageContent)(id, content.c_str(), object_name.c_str()));
}

void registerMethods(MethodChannel& channel) {
  struct Entry {
    const char* method;
    Handler handler;
  };
  const Entry methods[] = {
      {"init", init},
      {"connect", connect},
      {"disconnect", disconnect},
      {"getCurrentConnectionStatus", connectionStatus},
      {"getTotalUnreadCount", totalUnreadCount},
      {"getConversationList", conversationList},
      {"getConversationListByPage", conversationList},
      {"getConversation", conversation},
      {"getHistoryMessages", historyMessages},
      {"clearMessagesUnreadStatus", clearUnread},
      {"removeConversation", removeConversation},
      {"insertMessage", insertMessage},
      {"sendMessage", sendMessage},
      {"getMessage", messageById},
      {"setMessageContent", setMessageContent},
  };
  // The name and handler are copied into the guard, because the table is gone once this function
  // returns.
  for (const Entry& e : methods)
    channel.SetMethodCallHandler(e.method, guarded(e.method, e.handler));
  for (const char* method : {"logout", "clearNotifications"}) {
    channel.SetMethodCallHandler(method, [](const CodecValue&) -> Result<CodecValue> {
      deskhost::PrintLine("vesk cloud method not implement");
      return true;
    });
  }
}

}  // namespace

// The match is exact and case-sensitive: "group" gives 3, while "Group" or an empty text gives 0.
int32_t ConversationTypeOf(const std::string& text) {
  struct Entry {
    const char* text;
    int32_t type;
  };
  static constexpr Entry kTypes[] = {
      {"private", 1},  {"discussion", 2},      {"group", 3},
      {"chatroom", 4}, {"customerservice", 5}, {"system", 6},
  };
  for (const Entry& e : kTypes) {
    if (text == e.text) return e.type;
  }
  return 0;
}

Status VeskcloudPlugin::InitPlugin(deskhost::plugin::BinaryMessenger& messenger) {
  auto created = std::make_shared<MethodChannel>(messenger, kChannel,
                                                 deskhost::plugin::StandardMethodCodec::Shared());
  // Handlers are in place before the channel is published to the callbacks.
  registerMethods(*created);
  // Declared outside the locked block so the previous channel is released after the mutex. Its end
  // can wait for running tasks, and holding the mutex meanwhile would stall every thread that
  // wants to send an event.
  std::shared_ptr<MethodChannel> old;
  {
    std::lock_guard<std::mutex> lock(shared().mutex);
    old = std::exchange(shared().channel, std::move(created));
  }
  return Ok();
}

}  // namespace lumora::plugins::veskcloud
