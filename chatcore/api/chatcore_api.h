/* The flat C interface of libchatcore.so.
 *
 * Threads: every function may be called from any thread once initWithAppkey
 * has run. A callback runs on the thread that raised its event: mostly the
 * connection's worker thread or the timer thread, but an answer known at
 * once comes on the caller's own thread before the export returns (send
 * failures such as 33003, command errors such as 33001, and the connect
 * callback inside connectWithToken and disconnect: the same-token report,
 * status 10, navigation failures, 33001/33003 and status 12). Text arguments
 * handed to a callback are valid only during the call.
 * Buffers: each function that fills a caller's buffer has a form ending in N
 * that takes the capacity; it never writes more than `capacity` bytes,
 * always terminates (when capacity > 0) and returns the bytes the full
 * result needs including the terminating zero; a null buffer with capacity 0
 * only measures, except that sendMessageN and insertMessageN still send and
 * store the message. The plain form writes at most
 * the chat bridge's buffer size (10240 bytes for single records, 52428800
 * for lists). */
#ifndef CHATCORE_API_CHATCORE_API_H_
#define CHATCORE_API_CHATCORE_API_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* On Windows the library's module-definition file, made from exports.map,
 * chooses the exports; elsewhere the symbols are made visible here. */
#ifdef _WIN32
#define CHATCORE_EXPORT
#else
// Keeps the symbol visible when the library is built with hidden as the default visibility. A new
// export needs this macro and an entry in exports.map, from which the Windows definition file is
// made.
#define CHATCORE_EXPORT __attribute__((visibility("default")))
#endif

// These callback types return void while the bridge's own return intptr_t, so a plugin callback
// has to be reached through an adapter function; calling it through a cast pointer would be
// undefined.
typedef void (*ConnectCallbackFn)(int32_t status);
typedef void (*MessageCallbackFn)(const char* message_json);
typedef void (*UserStatusCallbackFn)(const char* user_id, const char* status);
// One type serves progress, success and failure, so the meaning of the number depends on the slot
// the function was passed in: a failure carries an error code such as 33003.
typedef void (*SendCallbackFn)(const char* message_json, int32_t value);
typedef void (*SuccessFn)(void* opaque, int32_t zero);
// Only the code arrives, and no export accepts a user-data pointer to hand back, so the argument
// does not tell which request failed. Overlapping requests that must be told apart need separate
// functions.
typedef void (*ErrorFn)(int32_t code);
typedef void (*TextSuccessFn)(const char* text);
typedef void (*TextCountSuccessFn)(const char* text, int32_t count);
typedef void (*StatusSuccessFn)(int32_t status);
typedef void (*ByteStatusSuccessFn)(uint8_t status);
typedef void (*MessageListFn)(const char* list_json, int32_t has_more);
typedef void (*ListFn)(const char* list_json);

// Crosses the library boundary as raw memory, so both sides must be compiled with the same fields
// in the same order. The texts take 65 + 129 + 257 = 451 bytes; where int64_t is aligned to 8,
// join_time starts at 456 and a record is 464 bytes. The texts are held inline, so a plain struct
// copy keeps them.
typedef struct ChatroomMemberRecord {
  char user_id[65];
  char text1[129];
  char text2[257];
  int64_t join_time;
} ChatroomMemberRecord;
typedef void (*ChatroomInfoFn)(const ChatroomMemberRecord* members, int32_t count);

/* Used by the chat bridge. */
CHATCORE_EXPORT int32_t initWithAppkey(const char* app_key);
CHATCORE_EXPORT void setServerInfo(const char* navi_server, const char* file_server);
CHATCORE_EXPORT void registerMessage(const char* object_name, int32_t flags);
CHATCORE_EXPORT ConnectCallbackFn setConnectCallback(ConnectCallbackFn fn);
CHATCORE_EXPORT MessageCallbackFn setMessageCallback(MessageCallbackFn fn);
// May run the connect callback on the calling thread before it returns, so do not hold a lock that
// the callback also takes. In chat_peer.cpp the callback locks g_mutex, and main takes that mutex
// only after its connect call.
CHATCORE_EXPORT void connectWithToken(const char* token, const char* user_id);
CHATCORE_EXPORT void disconnect(void);
CHATCORE_EXPORT int32_t getConnectionStatus(void);
// A refusal such as 33003 runs the failure callback on the calling thread before this returns. The
// caller must therefore hold no lock that the callback takes, and must have its own bookkeeping
// for the message ready before the call.
CHATCORE_EXPORT void sendMessage(int32_t type, const char* target_id, const char* object_name,
                                 const char* content, const char* push_content,
                                 const char* push_data, SendCallbackFn progress,
                                 SendCallbackFn success, SendCallbackFn failure, char* out);
CHATCORE_EXPORT void insertMessage(int32_t type, const char* target_id, const char* sender_id,
                                   const char* object_name, const char* content, int32_t unused,
                                   char* out);
// The boundary needs all 64 bits: a time in milliseconds such as 1700000000123 is far beyond the
// int32_t maximum of 2147483647. The bridge takes it as text, and ParseInteger64 turns text
// without digits into 0.
CHATCORE_EXPORT void getHistoryMessages(int32_t type, const char* target_id, int64_t boundary,
                                        int32_t count, const char* object_name, int32_t older,
                                        char* out);
CHATCORE_EXPORT void getConversationList(const int32_t* types, int32_t count, char* out);
CHATCORE_EXPORT void getConversation(int32_t type, const char* target_id, char* out);
// Called without a list, it counts the types in kDefaultUnreadTypes, which are 1, 2, 3, 6, 7 and
// 8, so unread messages of types 4 and 5 are counted only when a list names them.
CHATCORE_EXPORT int32_t getTotalUnreadCount(const int32_t* types, int32_t count);
// The result is one byte wide. A binding written by hand in another language must declare it so,
// because the upper bits of the return register may hold leftovers; the same goes for the other
// uint8_t exports.
CHATCORE_EXPORT uint8_t clearUnreadCount(int32_t type, const char* target_id);
CHATCORE_EXPORT uint8_t removeConversation(int32_t type, const char* target_id);
// The array must hold at least count elements. A vector from ParseIdList fits through data() and
// size(), and since that function reads a piece without digits as 0, an id of 0 can be among them.
CHATCORE_EXPORT uint8_t deleteMessages(const int32_t* ids, int32_t count);
CHATCORE_EXPORT void getMessageById(int32_t id, char* out);
CHATCORE_EXPORT uint8_t setMessageContent(int32_t id, const char* content, const char* object_name);
// Here type comes last and message_id in the middle, unlike sendMessage and insertMessage, which
// start with type. Both are int32_t, so swapping them still compiles. The outcome comes through
// the success or error callback, since the call itself returns nothing.
CHATCORE_EXPORT void recallMessage(const char* object_name, const char* content,
                                   const char* push_text, int32_t message_id, const char* target_id,
                                   int32_t type, SuccessFn success, ErrorFn error);

/* The others. */
CHATCORE_EXPORT void addMessageBlocker(const char* id, int32_t period, SuccessFn success,
                                       ErrorFn error);
CHATCORE_EXPORT void addToBlacklist(const char* user_id, SuccessFn success, ErrorFn error);
CHATCORE_EXPORT uint8_t clearConversations(const int32_t* types, int32_t count);
CHATCORE_EXPORT uint8_t clearMessages(int32_t type, const char* target_id);
CHATCORE_EXPORT void clearRemoteHistoryMessages(int32_t type, const char* target_id, int64_t time,
                                                SuccessFn success, ErrorFn error);
CHATCORE_EXPORT uint8_t clearTextMessageDraft(int32_t type, const char* target_id);
CHATCORE_EXPORT uint8_t clearUnreadByReceipt(int32_t type, const char* target_id, int64_t time);
CHATCORE_EXPORT uint8_t clearUnreadCountByTimestamp(int32_t type, const char* target_id,
                                                    int64_t time);
CHATCORE_EXPORT void getAccounts(char* out);
CHATCORE_EXPORT void getBlacklist(TextCountSuccessFn success, ErrorFn error);
CHATCORE_EXPORT void getBlacklistStatus(const char* user_id, StatusSuccessFn success,
                                        ErrorFn error);
CHATCORE_EXPORT void getChatroomHistoryMessage(const char* room, int64_t time, int32_t count,
                                               int32_t order, MessageListFn callback);
CHATCORE_EXPORT void getChatroomInfo(const char* room, int32_t count, int32_t order,
                                     ChatroomInfoFn success, ErrorFn error);
CHATCORE_EXPORT void getConversationNotificationStatus(int32_t type, const char* target_id,
                                                       ByteStatusSuccessFn success, ErrorFn error);
CHATCORE_EXPORT int64_t getDeltaTime(void);
CHATCORE_EXPORT void getDownloadUrl(int32_t type, const char* first, const char* second,
                                    TextSuccessFn success, ErrorFn error);
CHATCORE_EXPORT void getMessageBlockerStatus(const char* id, StatusSuccessFn success,
                                             ErrorFn error);
CHATCORE_EXPORT void getMessageBlockers(TextCountSuccessFn success, ErrorFn error);
CHATCORE_EXPORT void getMessageByUId(const char* uid, char* out);
CHATCORE_EXPORT void getRemoteHistoryMessages(int32_t type, const char* target_id, int64_t time,
                                              int32_t count, MessageListFn callback);
// Returns nothing, so the caller cannot tell a cut value from a whole one; getStoreValueN reports
// the size needed. The buffer must have the full size the plain form may write, not just the size
// of the expected value, because no capacity is passed.
CHATCORE_EXPORT void getStoreValue(const char* key, char* out);
CHATCORE_EXPORT void getTextMessageDraft(int32_t type, const char* target_id, char* out);
CHATCORE_EXPORT int32_t getUnreadCount(int32_t type, const char* target_id);
// One count covers both arrays: target_ids[i] goes with types[i], so the two must be equally long.
CHATCORE_EXPORT int32_t getUnreadCountByConversation(const char** target_ids, const int32_t* types,
                                                     int32_t count);
CHATCORE_EXPORT void getUnreadMentionedMessages(int32_t type, const char* target_id, char* out);
CHATCORE_EXPORT void getUploadToken(int32_t media_type, TextSuccessFn success, ErrorFn error);
CHATCORE_EXPORT void getUserStatus(const char* user_id, TextSuccessFn success, ErrorFn error);
CHATCORE_EXPORT void getVoIPKey(int32_t type, const char* first, const char* second,
                                TextSuccessFn success, ErrorFn error);
// The count of a join is clamped to the range from kChatroomCountMin to kChatroomCountMax: 80
// becomes 50 and -5 becomes -1.
CHATCORE_EXPORT void joinChatroom(const char* room, int32_t count, SuccessFn success,
                                  ErrorFn error);
CHATCORE_EXPORT void joinExistChatRoom(const char* room, int32_t count, SuccessFn success,
                                       ErrorFn error);
CHATCORE_EXPORT void queryPushSetting(TextCountSuccessFn success, ErrorFn error);
CHATCORE_EXPORT void quitChatroom(const char* room, SuccessFn success, ErrorFn error);
CHATCORE_EXPORT void registerCmdMessage(const char** object_names, int32_t count);
CHATCORE_EXPORT void removeFromBlacklist(const char* user_id, SuccessFn success, ErrorFn error);
CHATCORE_EXPORT void removeMessageBlocker(const char* id, SuccessFn success, ErrorFn error);
CHATCORE_EXPORT uint8_t saveTextMessageDraft(int32_t type, const char* target_id, const char* text);
CHATCORE_EXPORT void searchConversationByContent(const int32_t* types, int32_t count,
                                                 const char* keyword, char* out);
CHATCORE_EXPORT void searchMessageByContent(int32_t type, const char* target_id,
                                            const char* keyword, int64_t time, int32_t count,
                                            const int32_t* types, ListFn callback);
CHATCORE_EXPORT void searchValues(const char* key_pattern, ListFn callback);
CHATCORE_EXPORT uint8_t setConversationHidden(int32_t type, const char* target_id, int32_t flag);
CHATCORE_EXPORT void setConversationNotificationStatus(int32_t type, const char* target_id,
                                                       uint8_t status, SuccessFn success,
                                                       ErrorFn error);
CHATCORE_EXPORT uint8_t setConversationToTop(int32_t type, const char* target_id, int32_t flag);
CHATCORE_EXPORT void setDebugLevel(int32_t ignored);
CHATCORE_EXPORT void setDeviceId(const char* device_id);
CHATCORE_EXPORT void setEnvironment(int32_t flag);
CHATCORE_EXPORT uint8_t setMessageReceivedStatus(int32_t id, int32_t status);
CHATCORE_EXPORT uint8_t setMessageSentStatus(int32_t id, int32_t status);
CHATCORE_EXPORT uint8_t setReceiptStatus(int32_t type, const char* target_id, int64_t time,
                                         const char* text);
CHATCORE_EXPORT uint8_t setStoreValue(const char* key, const char* value);
CHATCORE_EXPORT void setUserStatus(int32_t status, SuccessFn success, ErrorFn error);
CHATCORE_EXPORT UserStatusCallbackFn setUserStatusCallback(UserStatusCallbackFn fn);
CHATCORE_EXPORT void subscribeUserStatus(const char** user_ids, int32_t count, SuccessFn success,
                                         ErrorFn error);
CHATCORE_EXPORT uint8_t updateMessageReceiptStatus(int32_t type, const char* target_id,
                                                   int64_t time);
CHATCORE_EXPORT uint8_t updateReadReceiptRequestInfo(const char* uid, const char* text);

/* Capacity-taking forms of the buffer-filling functions. */
CHATCORE_EXPORT size_t sendMessageN(int32_t type, const char* target_id, const char* object_name,
                                    const char* content, const char* push_content,
                                    const char* push_data, SendCallbackFn progress,
                                    SendCallbackFn success, SendCallbackFn failure, char* out,
                                    size_t capacity);
// Measuring with a null buffer and then calling again to fill one stores the message twice, just
// as sendMessageN would send it twice. Give both a real buffer on the first call.
CHATCORE_EXPORT size_t insertMessageN(int32_t type, const char* target_id, const char* sender_id,
                                      const char* object_name, const char* content, int32_t unused,
                                      char* out, size_t capacity);
CHATCORE_EXPORT size_t getHistoryMessagesN(int32_t type, const char* target_id, int64_t boundary,
                                           int32_t count, const char* object_name, int32_t older,
                                           char* out, size_t capacity);
// Can be called twice, first to measure and then to fill. The list may grow between the calls, so
// compare the second result with the capacity as well: a result above it means the text was cut.
CHATCORE_EXPORT size_t getConversationListN(const int32_t* types, int32_t count, char* out,
                                            size_t capacity);
CHATCORE_EXPORT size_t getConversationN(int32_t type, const char* target_id, char* out,
                                        size_t capacity);
// The returned size includes the terminating zero, while the bridge's exports return the bare text
// length. With a capacity of 10240, a text of 10239 bytes gives 10240 and is whole; one of 10240
// bytes gives 10241 and is cut, which the bridge reports as 10240, no longer below its buffer
// size.
CHATCORE_EXPORT size_t getMessageByIdN(int32_t id, char* out, size_t capacity);
CHATCORE_EXPORT size_t getAccountsN(char* out, size_t capacity);
CHATCORE_EXPORT size_t getMessageByUIdN(const char* uid, char* out, size_t capacity);
CHATCORE_EXPORT size_t getStoreValueN(const char* key, char* out, size_t capacity);
CHATCORE_EXPORT size_t getTextMessageDraftN(int32_t type, const char* target_id, char* out,
                                            size_t capacity);
CHATCORE_EXPORT size_t getUnreadMentionedMessagesN(int32_t type, const char* target_id, char* out,
                                                   size_t capacity);
CHATCORE_EXPORT size_t searchConversationByContentN(const int32_t* types, int32_t count,
                                                    const char* keyword, char* out,
                                                    size_t capacity);

#ifdef __cplusplus
}
#endif

#endif  // CHATCORE_API_CHATCORE_API_H_
