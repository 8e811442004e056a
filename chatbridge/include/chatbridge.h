/* The flat C interface of libchatbridge.so, the layer between the host's
 * chat plugin and libchatcore.so.
 *
 * Threads: every export may be called from any thread, several at once; the
 * bridge adds no lock. The callbacks set here run on chatcore's threads (the
 * connection's worker thread or its timer thread), never on the caller's;
 * text handed to a callback is valid only during the call.
 * Buffers: the caller owns every output buffer. Single records are filled
 * with at most CHATBRIDGE_RECORD_BUFFER_BYTES bytes and lists with at most
 * CHATBRIDGE_LIST_BUFFER_BYTES, always terminated. A buffer-filling export
 * returns the length of the text it holds; when the full result does not fit
 * it returns the full result's length instead, which is never smaller than
 * the buffer, so the caller can tell a cut result from a whole one. */
#ifndef CHATBRIDGE_INCLUDE_CHATBRIDGE_H_
#define CHATBRIDGE_INCLUDE_CHATBRIDGE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef _WIN32
/* The DLL's module definition, made from exports.map, names the exports. */
#define CHATBRIDGE_EXPORT
#else
#define CHATBRIDGE_EXPORT __attribute__((visibility("default")))
#endif

#define CHATBRIDGE_RECORD_BUFFER_BYTES ((size_t)10240)
#define CHATBRIDGE_LIST_BUFFER_BYTES ((size_t)52428800)
/* The most ids one DeleteMessages call deletes. */
#define CHATBRIDGE_MAX_DELETE_IDS 1000
#define CHATBRIDGE_FLAG_OK 1
#define CHATBRIDGE_FLAG_FAILED 0

/* The callbacks the plugin sets. Each returns 0; the value is not used. */
typedef intptr_t (*ChatBridgeConnectFn)(int32_t status);
typedef intptr_t (*ChatBridgeMessageFn)(const char* message_json);
typedef intptr_t (*ChatBridgeSendFn)(const char* message_json, int32_t value);
/* Called after a recall succeeded: always (NULL, 0, 0, 0). */
typedef intptr_t (*ChatBridgeRecalledFn)(void* always_null, int32_t zero, intptr_t unused1,
                                         intptr_t unused2);

CHATBRIDGE_EXPORT void InitWithAppkey(const char* app_key);
CHATBRIDGE_EXPORT void ConnectWithToken(const char* token, const char* user_id);
CHATBRIDGE_EXPORT void Disconnect(void);
CHATBRIDGE_EXPORT void Logout(void);
CHATBRIDGE_EXPORT int32_t GetConnectionStatus(void);
CHATBRIDGE_EXPORT size_t GetConversationList(uintptr_t unused, char* buffer);
CHATBRIDGE_EXPORT size_t GetConversation(int32_t type, const char* target_id, char* buffer);
CHATBRIDGE_EXPORT size_t GetHistoryMessages(int32_t type, const char* target_id,
                                            const char* boundary_ms, int32_t count,
                                            const char* object_name, int32_t direction,
                                            char* buffer);
CHATBRIDGE_EXPORT int32_t ClearMessagesUnreadStatus(int32_t type, const char* target_id);
CHATBRIDGE_EXPORT int32_t RemoveConversation(int32_t type, const char* target_id);
CHATBRIDGE_EXPORT size_t InsertMessage(int32_t type, const char* target_id,
                                       const char* sender_user_id, const char* object_name,
                                       const char* content, int32_t unused, char* buffer);
CHATBRIDGE_EXPORT size_t IMSendMessage(int32_t type, const char* target_id, const char* object_name,
                                       const char* content, const char* push_content,
                                       const char* push_data, char* buffer);
CHATBRIDGE_EXPORT int32_t DeleteMessages(const char* ids);
CHATBRIDGE_EXPORT size_t GetMessageById(int32_t message_id, char* buffer);
CHATBRIDGE_EXPORT void RecallMessage(const char* object_name, const char* content,
                                     const char* push_text, int32_t message_id,
                                     const char* target_id, int32_t type);
CHATBRIDGE_EXPORT int32_t GetTotalUnreadCount(void);
CHATBRIDGE_EXPORT int32_t SetMessageContent(int32_t message_id, const char* content,
                                            const char* object_name);
CHATBRIDGE_EXPORT void SetConnectCallback(ChatBridgeConnectFn fn);
CHATBRIDGE_EXPORT void SetMessageCallback(ChatBridgeMessageFn fn);
CHATBRIDGE_EXPORT void SetSendProgressCallback(ChatBridgeSendFn fn);
CHATBRIDGE_EXPORT void SetSendSuccessCallback(ChatBridgeSendFn fn);
CHATBRIDGE_EXPORT void SetSendFailureCallback(ChatBridgeSendFn fn);
CHATBRIDGE_EXPORT void SetMessageRecalledCallback(ChatBridgeRecalledFn fn);

#ifdef __cplusplus
}
#endif

#endif /* CHATBRIDGE_INCLUDE_CHATBRIDGE_H_ */
