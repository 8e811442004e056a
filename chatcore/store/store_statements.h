// The statements whose text carries a status, a direction or a flag value.
// Each is one fixed string built from the model's and the schema's named
// constants; store_statements_test.cpp pins the resulting text.
//
// Threads: constants only; any thread.
#pragma once

#include "chatcore/model/message.h"
#include "chatcore/store/sql_text.h"
#include "chatcore/store/store_schema.h"

namespace VeskIM::stmt {

using sql_text::Number;
using sql_text::Sql;

// The constants as text that Sql can join at compile time. kRead is a send_status and kReadOnce a
// read_status, so the two are not interchangeable.
inline constexpr auto kSending = Number<kSentSending>();
inline constexpr auto kFailed = Number<kSentFailed>();
inline constexpr auto kSent = Number<kSentSent>();
inline constexpr auto kRead = Number<kSentRead>();
inline constexpr auto kUnread = Number<kReceivedUnread>();
inline constexpr auto kReadOnce = Number<kReceivedRead>();
inline constexpr auto kOut = Number<col::kStoredOutgoing>();
inline constexpr auto kIn = Number<col::kStoredIncoming>();
inline constexpr auto kCounted = Number<col::kUnreadCounted>();
inline constexpr auto kNotCounted = Number<col::kUnreadNotCounted>();
inline constexpr auto kMention = Number<col::kMentionsMe>();
inline constexpr auto kNoMention = Number<col::kNoMention>();

// Bound in the order UID, send time, id. The failed variant below leaves send_time alone, so its
// id is the second value.
inline constexpr const char* kMarkSent =
    Sql<"UPDATE QXT_MESSAGE SET extra_column5=?,send_status=", kSent, ",send_time=? WHERE id=?">;
inline constexpr const char* kMarkFailed =
    Sql<"UPDATE QXT_MESSAGE SET extra_column5=?,send_status=", kFailed, " WHERE id=?">;
inline constexpr const char* kSetReadStatusCounted =
    Sql<"UPDATE QXT_MESSAGE SET read_status=?,extra_column1=", kNotCounted,
        ",extra_column3=", kNoMention, " WHERE id=?">;
// Counts the message as unread again, but the mention flag is cleared here too: a message set back
// to unread does not regain its mention.
inline constexpr const char* kSetUnreadStatus =
    Sql<"UPDATE QXT_MESSAGE SET read_status=?,extra_column1=", kCounted,
        ",extra_column3=", kNoMention, " WHERE id=?">;

// Received, still counted messages of a conversation after a time: marked
// read (an unread status becomes read, others stay) and no longer counted.
inline constexpr const char* kMarkReceivedReadAfter =
    Sql<"UPDATE QXT_MESSAGE SET read_status=(case read_status when ", kUnread, " then ", kReadOnce,
        " else read_status end),extra_column1=", kNotCounted, ",extra_column3=", kNoMention,
        " WHERE target_id=? AND category_id=? AND send_time>? AND extra_column1=", kCounted,
        " AND message_direction=", kIn>;
// The lower bound is excluded and the upper included: with 100 and 200, a message at 100 stays and
// one at 200 is marked. Consecutive ranges thus neither overlap nor leave a gap.
inline constexpr const char* kMarkReceivedReadBetween =
    Sql<"UPDATE QXT_MESSAGE SET read_status=(case read_status when ", kUnread, " then ", kReadOnce,
        " else read_status end),extra_column1=", kNotCounted, ",extra_column3=", kNoMention,
        " WHERE target_id=? AND category_id=? AND send_time>? AND send_time<=? AND extra_column1=",
        kCounted, " AND message_direction=", kIn>;
// Returns one row even when nothing matches; IFNULL then makes it 0,0. The WHERE already keeps
// only counted messages, so mentions in messages no longer counted are left out.
inline constexpr const char* kUnreadAfter =
    Sql<"SELECT IFNULL(SUM(CASE extra_column1 WHEN ", kCounted,
        " THEN 1 ELSE 0 END),0),IFNULL(SUM(extra_column3),0) FROM QXT_MESSAGE WHERE target_id=? "
        "AND category_id=? AND send_time>? AND extra_column1=",
        kCounted, " AND message_direction=", kIn>;
// Only messages in the sent status move to read; those still sending or failed keep their status,
// and a repeated call finds nothing left to change.
inline constexpr const char* kMarkSentReadUntil =
    Sql<"UPDATE QXT_MESSAGE SET send_status=", kRead,
        " WHERE target_id=? AND category_id=? AND send_time>? AND send_time<=? AND "
        "message_direction=",
        kOut, " AND send_status=", kSent>;
// An existence test: a row comes back if, after the given time, there is a received message or a
// sent one already marked read.
inline constexpr const char* kNewerReplyOrRead =
    Sql<"SELECT 1 FROM QXT_MESSAGE WHERE target_id=? AND category_id=? AND send_time>? AND "
        "(message_direction=",
        kIn, " OR (message_direction=", kOut, " AND send_status=", kRead, ")) LIMIT 1">;
// Both clauses begin with " AND", so they can only be appended to a statement that already has a
// WHERE condition.
inline constexpr const char* kNewestReceivedClause = Sql<" AND message_direction=", kIn>;
inline constexpr const char* kNewestSentOkClause = Sql<" AND send_status=", kSent>;
// The ten newest at most. Marking a message read clears extra_column3, which also removes it from
// this result.
inline constexpr const char* kUnreadMentions =
    Sql<"SELECT id,content,read_status,receive_time,send_time,clazz_name,sender_id,extra_content,"
        "extra_column5,extra_column4,delete_time FROM QXT_MESSAGE WHERE target_id=? AND "
        "category_id=? AND extra_column3=",
        kMention, " AND message_direction=", kIn, " ORDER BY send_time DESC LIMIT 10">;
// The status test protects listed messages that have since left the sending state: one already
// sent stays sent although its id is still in the set.
inline constexpr const char* kFailListedSends =
    Sql<"UPDATE QXT_MESSAGE SET send_status=", kFailed,
        " WHERE id IN (SELECT msgid FROM QXT_MESSAGE_TMP) AND send_status=", kSending>;
inline constexpr const char* kFailAllSends =
    Sql<"UPDATE QXT_MESSAGE SET send_status=", kFailed, " WHERE send_status=", kSending>;

}  // namespace VeskIM::stmt
