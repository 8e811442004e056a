// The exports of libchatbridge.so over chatcore's C interface. The bridge
// keeps nothing but the six callback slots and converts no text.
#include "chatbridge/include/chatbridge.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/callback_slot.h"
#include "chatbridge/id_list.h"
#include "chatcore/api/chatcore_api.h"

namespace {

// Set on the plugin's thread, called on chatcore's threads.
deskhost::CallbackSlot<ChatBridgeConnectFn> g_connect_slot;
deskhost::CallbackSlot<ChatBridgeMessageFn> g_message_slot;
// Progress, success and failure each have one process-wide slot, not one per message, so a
// function set here tells its sends apart by the JSON it is handed.
deskhost::CallbackSlot<ChatBridgeSendFn> g_progress_slot;
deskhost::CallbackSlot<ChatBridgeSendFn> g_success_slot;
deskhost::CallbackSlot<ChatBridgeSendFn> g_failure_slot;
deskhost::CallbackSlot<ChatBridgeRecalledFn> g_recalled_slot;

// Object names the application uses, each stored and counted.
constexpr const char* kRegisteredObjectNames[] = {"QX:TxtMsg",  "QX:ImgMsg", "QX:LBSMsg",
                                                  "QX:InfoNtf", "QX:CmdNtf", "QX:VcMsg"};
constexpr int32_t kContentFlagsStoredAndCounted = 3;

// Private, discussion, group and system: the only types listed and counted.
constexpr int32_t kListedTypes[] = {1, 2, 3, 6};
// Derived from the array, 16 bytes over 4 per element giving 4, so adding a listed type needs no
// second edit.
constexpr int32_t kListedTypeCount = sizeof(kListedTypes) / sizeof(kListedTypes[0]);

constexpr int32_t kDirectionOlder = 1;
constexpr const char* kNoFileServer = "";
constexpr const char* kNaviUrlVariable = "LUMORA_NAVI_URL";

// The navigation URL: the environment's override when set and non-empty,
// else the build's setting.
const char* naviUrl() {
  // InitWithAppkey reads this once, so the variable has to be set before that call. The pointer
  // belongs to the environment or to the build's setting, and the caller must not free it.
  const char* url = std::getenv(kNaviUrlVariable);
  return (url != nullptr && url[0] != '\0') ? url : CHATBRIDGE_NAVI_URL;
}

// ---- Adapters (chatcore's threads) -------------------------------------

void connectAdapter(int32_t status) { g_connect_slot.Call(status); }
void messageAdapter(const char* message_json) { g_message_slot.Call(message_json); }
void progressAdapter(const char* message_json, int32_t percent) {
  g_progress_slot.Call(message_json, percent);
}
void successAdapter(const char* message_json, int32_t code) {
  g_success_slot.Call(message_json, code);
}
void failureAdapter(const char* message_json, int32_t code) {
  g_failure_slot.Call(message_json, code);
}
// The recall's opaque first argument is chatcore's own; it never leaves.
void recalledAdapter(void* /*opaque*/, int32_t zero) { g_recalled_slot.Call(nullptr, zero, 0, 0); }

// What a buffer-filling export returns: the text's length when the whole
// result fit, else the full result's length (at least the capacity).
size_t filledLength(const char* buffer, size_t needed_with_nul, size_t capacity) {
  // The needed size counts the terminator. A 10-character text needs 11: with a capacity of 11 it
  // fits and 10 comes back from strlen; with a capacity of 10 the result is also 10, which is not
  // below the capacity and so tells the caller the text was cut.
  if (needed_with_nul > capacity) return needed_with_nul - 1;
  // The chatcore call that fills the buffer is an argument of this function, so it has finished
  // before this line reads the buffer. It must have left a terminated string there.
  return std::strlen(buffer);
}

// Folds any non-zero answer from chatcore into the one success value, so callers can compare for
// equality.
int32_t flag(uint8_t ok) { return ok != 0 ? CHATBRIDGE_FLAG_OK : CHATBRIDGE_FLAG_FAILED; }

}  // namespace

extern "C" {

void InitWithAppkey(const char* app_key) {
  initWithAppkey(app_key);
  setServerInfo(naviUrl(), kNoFileServer);
  for (const char* name : kRegisteredObjectNames) {
    registerMessage(name, kContentFlagsStoredAndCounted);
  }
  // chatcore is given the adapters, not the application's functions. A slot may therefore be
  // filled, swapped or emptied before or after this call without registering anything again.
  setConnectCallback(connectAdapter);
  setMessageCallback(messageAdapter);
}

void ConnectWithToken(const char* token, const char* user_id) { connectWithToken(token, user_id); }

void Disconnect(void) { disconnect(); }

void Logout(void) { disconnect(); }

int32_t GetConnectionStatus(void) { return getConnectionStatus(); }

// No size is passed in, so the caller's buffer must hold CHATBRIDGE_LIST_BUFFER_BYTES; the
// single-record exports rely on CHATBRIDGE_RECORD_BUFFER_BYTES in the same way. The first argument
// is ignored whatever its value.
size_t GetConversationList(uintptr_t /*unused*/, char* buffer) {
  const size_t cap = CHATBRIDGE_LIST_BUFFER_BYTES;
  return filledLength(buffer, getConversationListN(kListedTypes, kListedTypeCount, buffer, cap),
                      cap);
}

size_t GetConversation(int32_t type, const char* target_id, char* buffer) {
  const size_t cap = CHATBRIDGE_RECORD_BUFFER_BYTES;
  return filledLength(buffer, getConversationN(type, target_id, buffer, cap), cap);
}

size_t GetHistoryMessages(int32_t type, const char* target_id, const char* boundary_ms,
                          int32_t count, const char* object_name, int32_t direction, char* buffer) {
  // The boundary time arrives as text and a null pointer counts as 0. The parser tolerates
  // surrounding characters: a leading space and trailing letters still give the number between
  // them.
  const int64_t boundary =
      boundary_ms != nullptr ? chatbridge::ParseInteger64(boundary_ms) : int64_t{0};
  // Just the value 1 asks for older messages; 0, 2 and everything else ask for newer ones.
  const int32_t older = direction == kDirectionOlder ? 1 : 0;
  const size_t cap = CHATBRIDGE_LIST_BUFFER_BYTES;
  return filledLength(
      buffer,
      getHistoryMessagesN(type, target_id, boundary, count, object_name, older, buffer, cap), cap);
}

int32_t ClearMessagesUnreadStatus(int32_t type, const char* target_id) {
  return flag(clearUnreadCount(type, target_id));
}

int32_t RemoveConversation(int32_t type, const char* target_id) {
  return flag(removeConversation(type, target_id));
}

// Despite its name, the parameter called unused is forwarded to chatcore as it came.
size_t InsertMessage(int32_t type, const char* target_id, const char* sender_user_id,
                     const char* object_name, const char* content, int32_t unused, char* buffer) {
  const size_t cap = CHATBRIDGE_RECORD_BUFFER_BYTES;
  return filledLength(
      buffer,
      insertMessageN(type, target_id, sender_user_id, object_name, content, unused, buffer, cap),
      cap);
}

// The buffer receives the message's record as it stands when the call returns; the outcome comes
// later through the success or failure slot. The adapters go along with every send, so emptying a
// slot silences the report but does not stop the message.
size_t IMSendMessage(int32_t type, const char* target_id, const char* object_name,
                     const char* content, const char* push_content, const char* push_data,
                     char* buffer) {
  const size_t cap = CHATBRIDGE_RECORD_BUFFER_BYTES;
  return filledLength(buffer,
                      sendMessageN(type, target_id, object_name, content, push_content, push_data,
                                   progressAdapter, successAdapter, failureAdapter, buffer, cap),
                      cap);
}

int32_t DeleteMessages(const char* ids) {
  // A string_view must not be built from a null pointer, so null is turned into an empty list
  // first.
  const std::optional<std::vector<int32_t>> parsed = chatbridge::ParseIdList(
      ids != nullptr ? std::string_view(ids) : std::string_view(), CHATBRIDGE_MAX_DELETE_IDS);
  // A list with more than CHATBRIDGE_MAX_DELETE_IDS entries yields no value and is refused before
  // chatcore is called, so there is no partial deletion.
  if (!parsed) return CHATBRIDGE_FLAG_FAILED;
  return flag(deleteMessages(parsed->data(), static_cast<int32_t>(parsed->size())));
}

size_t GetMessageById(int32_t message_id, char* buffer) {
  const size_t cap = CHATBRIDGE_RECORD_BUFFER_BYTES;
  return filledLength(buffer, getMessageByIdN(message_id, buffer, cap), cap);
}

// The adapter drops chatcore's opaque pointer, so the recalled slot gets a null first argument,
// chatcore's number second and zeros for the last two.
void RecallMessage(const char* object_name, const char* content, const char* push_text,
                   int32_t message_id, const char* target_id, int32_t type) {
  recallMessage(object_name, content, push_text, message_id, target_id, type, recalledAdapter,
                nullptr);
}

// Counts over the same types as GetConversationList, so the total does not include unread messages
// from conversations the list leaves out.
int32_t GetTotalUnreadCount(void) { return getTotalUnreadCount(kListedTypes, kListedTypeCount); }

int32_t SetMessageContent(int32_t message_id, const char* content, const char* object_name) {
  return flag(setMessageContent(message_id, content, object_name));
}

// The setters work in any order relative to InitWithAppkey, and a null function empties the slot
// again. Events that arrived while a slot was empty are not replayed.
void SetConnectCallback(ChatBridgeConnectFn fn) { g_connect_slot.Set(fn); }
void SetMessageCallback(ChatBridgeMessageFn fn) { g_message_slot.Set(fn); }
void SetSendProgressCallback(ChatBridgeSendFn fn) { g_progress_slot.Set(fn); }
void SetSendSuccessCallback(ChatBridgeSendFn fn) { g_success_slot.Set(fn); }
void SetSendFailureCallback(ChatBridgeSendFn fn) { g_failure_slot.Set(fn); }
void SetMessageRecalledCallback(ChatBridgeRecalledFn fn) { g_recalled_slot.Set(fn); }

}  // extern "C"
