// Named values of the status layer: the connection statuses reported to the
// connect callback, the event kinds raised by the engine's reports, and the
// fixed intervals of the reconnect and timer machinery.
//
// Threads: constants only; any thread.
#pragma once

#include <cstdint>

namespace VeskIM {

// What getConnectionStatus returns and the connect callback receives.
enum ConnectionStatus : int32_t {
  kStatusConnected = 0,
  kStatusNetworkUnavailable = 1,
  kStatusSignedInElsewhere = 6,
  kStatusRenavigate = 8,  // internal: never reported to listeners
  kStatusRefused = 9,
  kStatusConnecting = 10,
  kStatusDisconnected = 11,
  kStatusSignedOut = 12,
  kStatusBlocked = 13,
  kStatusConnectPending = 30015,
  kStatusNoResources = 30018,
  kStatusTokenIncorrect = 31004,
  kStatusLoginOtherDevice = 31023,
};

// ConnectionEvent kinds.
enum ConnectionEventKind : int32_t {
  kEventStatusChanged = 0,
  kEventNetworkChanged = 1,
  kEventConnectCompleted = 2,
  kEventConnectionException = 3,
};

// NotifyMsgEvent kinds.
enum NotifyKind : int32_t {
  kNotifySendProgress = 0,
  kNotifySendSucceeded = 1,
  kNotifySendFailed = 2,
  kNotifyReceived = 3,
  kNotifyUserStatus = 4,
  kNotifyLogLine = 5,
};

inline constexpr uint64_t kReconnectDelayMs = 5000;
// While connects keep being refused (31006/32061), navigation is asked again
// at most once per this many reconnect periods.
inline constexpr int kRenavigatePeriods = 6;
inline constexpr uint64_t kTimerSleepMs = 100;
inline constexpr uint64_t kBackgroundFirstMs = 10000;
inline constexpr uint64_t kBackgroundSecondMs = 2000;

// Argument limits of the exports (bytes).
inline constexpr size_t kMaxTargetIdBytes = 64;
inline constexpr size_t kMaxUserIdChars = 64;
inline constexpr size_t kMaxObjectNameBytes = 256;
inline constexpr size_t kMaxStoredObjectNameBytes = 32;

// Chatroom join message counts are clamped to this range.
inline constexpr int32_t kChatroomCountMin = -1;
inline constexpr int32_t kChatroomCountMax = 50;

// Conversation types counted by getTotalUnreadCount without a list, and
// cleared by clearConversations without one.
inline constexpr int32_t kDefaultUnreadTypes[] = {1, 2, 3, 6, 7, 8};
inline constexpr int32_t kFirstConversationType = 1;
inline constexpr int32_t kLastConversationType = 8;

// Delivery modes of a sent message.
inline constexpr int32_t kDeliveryStatusOnly = 1;
inline constexpr int32_t kDeliveryNormal = 3;

// The key under which the platform keeps the device id.
inline constexpr const char* kDeviceTokenKey = "qxDeviceToken";

// Buffers the chat bridge hands to the plain (capacity-less) exports.
inline constexpr size_t kRecordBufferBytes = 10240;
inline constexpr size_t kListBufferBytes = 52428800;

// Log thresholds.
inline constexpr int kInitLogThreshold = 2;
inline constexpr int kDebugLogThreshold = 0;
inline constexpr int kProtocolLogAll = 2;
inline constexpr int kProtocolLogCodes = 1;

}  // namespace VeskIM
