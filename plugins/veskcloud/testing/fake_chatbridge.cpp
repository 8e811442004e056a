/*
 * Plays the bridge for tests: an export appends its name and arguments to one log, then answers
 * with what the test prepared beforehand. The log and the prepared answers live in a single State
 * under one mutex, while installed callbacks sit in slots of their own. Exports that produce text
 * answer through fill(), yes-or-no exports through flag() and integer exports through value(). A
 * test calls Reset(), sets its answers, drives the plugin and reads Calls(), or uses a Fire
 * function to run a callback the plugin has installed.
 */
#include "plugins/veskcloud/testing/fake_chatbridge.h"

#include <cstring>
#include <mutex>

#include "base/callback_slot.h"
#include "chatbridge/include/chatbridge.h"

namespace fake_chatbridge {
namespace {

struct State {
  std::mutex mutex;
  std::vector<Call> calls;
  std::string result;
  std::optional<size_t> length;
  int32_t flag = 1;
  int32_t value = 0;
};
// Never deleted, so a thread that still calls an export while the process shuts down finds a live
// mutex and log.
State& state() {
  static State* s = new State();
  return *s;
}

// Filled by the callback setters among the exports. Reset() leaves these slots alone, so a
// callback installed in one test is still there in the next.
deskhost::CallbackSlot<ChatBridgeConnectFn> g_connect;
deskhost::CallbackSlot<ChatBridgeMessageFn> g_message;
deskhost::CallbackSlot<ChatBridgeSendFn> g_progress;
deskhost::CallbackSlot<ChatBridgeSendFn> g_success;
deskhost::CallbackSlot<ChatBridgeSendFn> g_failure;
deskhost::CallbackSlot<ChatBridgeRecalledFn> g_recalled;

// A null pointer is logged as "<null>", which lets a test tell it from an empty string.
std::string text(const char* s) { return s != nullptr ? s : "<null>"; }
std::string num(int64_t v) { return std::to_string(v); }

// Releases the mutex before returning. The mutex is not recursive, so an export calls this and
// then fill(), flag() or value() in turn, never one inside the other.
void record(const char* name, std::vector<std::string> args) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().calls.push_back({name, std::move(args)});
}
// With a prepared length, even 0, the buffer stays untouched and that length is returned, which
// lets a test imitate a result too long for the buffer. Otherwise a result of "hello" copies 5
// bytes, adds no zero and returns 5. The buffer's size is not known here, so the prepared text
// must fit the buffer the caller passes.
size_t fill(char* buffer) {
  std::lock_guard<std::mutex> lock(state().mutex);
  if (state().length) return *state().length;
  std::memcpy(buffer, state().result.data(), state().result.size());
  return state().result.size();
}
int32_t flag() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().flag;
}
int32_t value() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().value;
}

}  // namespace

void Reset() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().calls.clear();
  state().result.clear();
  state().length.reset();
  state().flag = 1;
  state().value = 0;
}
// Returns a copy, so a test can walk the log while other threads go on recording.
std::vector<Call> Calls() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().calls;
}
void SetResultBytes(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().result = bytes;
}
void SetReturnedLength(std::optional<size_t> length) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().length = length;
}
void SetFlagResult(int32_t f) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().flag = f;
}
void SetIntResult(int32_t v) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().value = v;
}

// The State mutex is not held while a callback runs, so the callback may itself call exports that
// record.
bool FireConnect(int32_t status) { return g_connect.Call(status); }
bool FireMessage(const char* json) { return g_message.Call(json); }
bool FireProgress(const char* json, int32_t percent) { return g_progress.Call(json, percent); }
bool FireSuccess(const char* json, int32_t code) { return g_success.Call(json, code); }
bool FireFailure(const char* json, int32_t code) { return g_failure.Call(json, code); }

}  // namespace fake_chatbridge

using fake_chatbridge::fill;
using fake_chatbridge::flag;
using fake_chatbridge::num;
using fake_chatbridge::record;
using fake_chatbridge::text;
using fake_chatbridge::value;

extern "C" {

void InitWithAppkey(const char* app_key) { record("InitWithAppkey", {text(app_key)}); }
void ConnectWithToken(const char* token, const char* user_id) {
  record("ConnectWithToken", {text(token), text(user_id)});
}
void Disconnect(void) { record("Disconnect", {}); }
void Logout(void) { record("Logout", {}); }
int32_t GetConnectionStatus(void) {
  record("GetConnectionStatus", {});
  return value();
}
// The cast back to a signed number keeps the log readable: on a 64-bit build a count of -1,
// widened to uintptr_t by the plugin, is logged as "-1".
size_t GetConversationList(uintptr_t unused, char* buffer) {
  record("GetConversationList", {num(static_cast<int64_t>(unused))});
  return fill(buffer);
}
size_t GetConversation(int32_t type, const char* target_id, char* buffer) {
  record("GetConversation", {num(type), text(target_id)});
  return fill(buffer);
}
size_t GetHistoryMessages(int32_t type, const char* target_id, const char* boundary_ms,
                          int32_t count, const char* object_name, int32_t direction, char* buffer) {
  record("GetHistoryMessages", {num(type), text(target_id), text(boundary_ms), num(count),
                                text(object_name), num(direction)});
  return fill(buffer);
}
int32_t ClearMessagesUnreadStatus(int32_t type, const char* target_id) {
  record("ClearMessagesUnreadStatus", {num(type), text(target_id)});
  return flag();
}
int32_t RemoveConversation(int32_t type, const char* target_id) {
  record("RemoveConversation", {num(type), text(target_id)});
  return flag();
}
size_t InsertMessage(int32_t type, const char* target_id, const char* sender_user_id,
                     const char* object_name, const char* content, int32_t unused, char* buffer) {
  record("InsertMessage", {num(type), text(target_id), text(sender_user_id), text(object_name),
                           text(content), num(unused)});
  return fill(buffer);
}
size_t IMSendMessage(int32_t type, const char* target_id, const char* object_name,
                     const char* content, const char* push_content, const char* push_data,
                     char* buffer) {
  record("IMSendMessage", {num(type), text(target_id), text(object_name), text(content),
                           text(push_content), text(push_data)});
  return fill(buffer);
}
int32_t DeleteMessages(const char* ids) {
  record("DeleteMessages", {text(ids)});
  return flag();
}
size_t GetMessageById(int32_t message_id, char* buffer) {
  record("GetMessageById", {num(message_id)});
  return fill(buffer);
}
void RecallMessage(const char* object_name, const char* content, const char* push_text,
                   int32_t message_id, const char* target_id, int32_t type) {
  record("RecallMessage", {text(object_name), text(content), text(push_text), num(message_id),
                           text(target_id), num(type)});
}
int32_t GetTotalUnreadCount(void) {
  record("GetTotalUnreadCount", {});
  return value();
}
int32_t SetMessageContent(int32_t message_id, const char* content, const char* object_name) {
  record("SetMessageContent", {num(message_id), text(content), text(object_name)});
  return flag();
}
// The log shows that a callback was set and when, but not which one, as the pointer is not among
// the recorded arguments.
void SetConnectCallback(ChatBridgeConnectFn fn) {
  record("SetConnectCallback", {});
  fake_chatbridge::g_connect.Set(fn);
}
void SetMessageCallback(ChatBridgeMessageFn fn) {
  record("SetMessageCallback", {});
  fake_chatbridge::g_message.Set(fn);
}
void SetSendProgressCallback(ChatBridgeSendFn fn) {
  record("SetSendProgressCallback", {});
  fake_chatbridge::g_progress.Set(fn);
}
void SetSendSuccessCallback(ChatBridgeSendFn fn) {
  record("SetSendSuccessCallback", {});
  fake_chatbridge::g_success.Set(fn);
}
void SetSendFailureCallback(ChatBridgeSendFn fn) {
  record("SetSendFailureCallback", {});
  fake_chatbridge::g_failure.Set(fn);
}
void SetMessageRecalledCallback(ChatBridgeRecalledFn fn) {
  record("SetMessageRecalledCallback", {});
  fake_chatbridge::g_recalled.Set(fn);
}

}  // extern "C"
