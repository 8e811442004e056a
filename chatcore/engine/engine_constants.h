// Fixed numbers of the command and sync layer: size limits, message flag
// bits, the registered-flag bits and the periodic intervals. Intervals are
// shortened in tests through the connection layer's time scale (ScaledMs).
//
// Threads: constants only; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VeskCloud {

// Content size limits of a sent message (the content must be shorter).
inline constexpr size_t kMaxContentBytes = 131072;
inline constexpr size_t kMaxVoiceContentBytes = 327680;
inline constexpr const char* kVoiceObjectName = "QX:VcMsg";

// Flag bits an object name is registered with.
inline constexpr int32_t kRegisteredStored = 0x1;
inline constexpr int32_t kRegisteredCounted = 0x2;
// Added to an outgoing message's sessionId when it mentions someone.
inline constexpr int32_t kSessionMentionBit = 4;

// Bits of a DownStreamMessage's status.
inline constexpr int64_t kMsgRealtime = 0x01;
inline constexpr int64_t kMsgRetrieved = 0x02;
inline constexpr int64_t kMsgStored = 0x10;
inline constexpr int64_t kMsgCounted = 0x20;
inline constexpr int64_t kMsgMentionsMe = 0x40;

// Periodic work.
inline constexpr uint64_t kSyncTickMs = 1000;
inline constexpr int64_t kResyncAfterMs = 180 * 1000;
inline constexpr int64_t kChatroomRetryAfterMs = 6 * 1000;
// A pull that failed (lost answer, unsaved entry, failed commit) is asked
// again after this back-off, doubled per failure in a row up to the cap: a
// full disk must not turn into a loop of the same page.
inline constexpr int64_t kSyncRetryFirstMs = 1000;
inline constexpr int64_t kSyncRetryMaxMs = 32 * 1000;
// Re-pulls of a chatroom for queued notification times that its answers
// never reach; then the queue is dropped.
inline constexpr int kMaxChatroomRepulls = 3;
// Entries of one answer page beyond which the answer is refused as hostile.
inline constexpr int kMaxAnswerEntries = 1000;

// Acknowledgement time texts of at most this many characters are seconds.
inline constexpr size_t kSecondsTextMaxDigits = 10;
inline constexpr int64_t kMsPerSecond = 1000;

// Notification-block statuses reported and stored.
inline constexpr int32_t kBlockStatusNone = 0;
inline constexpr int32_t kBlockStatusBlocked = 100;
// Blacklist and message-blocker statuses reported to the listener.
inline constexpr int32_t kBlacklistStatusListed = 0;
inline constexpr int32_t kBlacklistStatusNotListed = 101;
inline constexpr int32_t kBlockerStatusBlocked = 102;
// A server status meaning "yes" to a status query / "nothing" to a history.
inline constexpr int kServerStatusYes = 1;

// PullMpO.status when the account list changed.
inline constexpr int64_t kAccountsChanged = 1;

// NotifyMsg.type of a private-message notification (others are chatrooms).
inline constexpr int32_t kNotifyPrivate = 1;
// HistoryMessagesO.hasMsg of a pull ("pullMsg") meaning nothing remains.
inline constexpr int32_t kNothingRemains = 1;
// The same field of a history answer means the opposite: more pages remain.
inline constexpr int32_t kHistoryMoreRemains = 1;

// The conversation type with its own listener and the "prMsg" topic.
inline constexpr int32_t kConversationPrivateRoom = 12;

// Delivery mode that makes a status ("S") topic.
inline constexpr int32_t kDeliveryStatus = 1;
inline constexpr int kQosAtMostOnce = 0;
inline constexpr int kQosAtLeastOnce = 1;

}  // namespace VeskCloud
