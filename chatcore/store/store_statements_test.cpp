/*
 * Compares the store's composed SQL constants with full literal copies and checks the text that
 * sql_text::Number makes from integers. The expected strings spell out every status and flag as
 * digits, so a changed constant, a reordered clause or a lost space fails the comparison. No
 * database is opened: the test pins the text and does not show that SQLite accepts it.
 */
#include "chatcore/store/store_statements.h"

#include <gtest/gtest.h>

#include <string>

namespace VeskIM {
namespace {

// Statements built from named constants must read exactly as the hand-written
// text they replace: the schema and existing files depend on these values.
TEST(StoreStatements, TextMatchesTheFixedStatements) {
  // Adjacent literals in a row join with nothing between them, so a space at the end of a piece
  // belongs to the expected text: "read_status " followed by "end)" gives "read_status end)".
  const struct {
    const char* built;
    const char* text;
  } cases[] = {
      {stmt::kMarkSent,
       "UPDATE QXT_MESSAGE SET extra_column5=?,send_status=30,send_time=? WHERE id=?"},
      {stmt::kMarkFailed, "UPDATE QXT_MESSAGE SET extra_column5=?,send_status=20 WHERE id=?"},
      {stmt::kSetReadStatusCounted,
       "UPDATE QXT_MESSAGE SET read_status=?,extra_column1=1,extra_column3=0 WHERE id=?"},
      {stmt::kSetUnreadStatus,
       "UPDATE QXT_MESSAGE SET read_status=?,extra_column1=0,extra_column3=0 WHERE id=?"},
      {stmt::kMarkReceivedReadAfter,
       "UPDATE QXT_MESSAGE SET read_status=(case read_status when 0 then 1 else read_status "
       "end),extra_column1=1,extra_column3=0 WHERE target_id=? AND category_id=? AND send_time>? "
       "AND extra_column1=0 AND message_direction=1"},
      {stmt::kMarkReceivedReadBetween,
       "UPDATE QXT_MESSAGE SET read_status=(case read_status when 0 then 1 else read_status "
       "end),extra_column1=1,extra_column3=0 WHERE target_id=? AND category_id=? AND "
       "send_time>? AND send_time<=? AND extra_column1=0 AND message_direction=1"},
      {stmt::kUnreadAfter,
       "SELECT IFNULL(SUM(CASE extra_column1 WHEN 0 THEN 1 ELSE 0 END),0),IFNULL(SUM(extra_"
       "column3),0) FROM QXT_MESSAGE WHERE target_id=? AND category_id=? AND send_time>? AND "
       "extra_column1=0 AND message_direction=1"},
      {stmt::kMarkSentReadUntil,
       "UPDATE QXT_MESSAGE SET send_status=50 WHERE target_id=? AND category_id=? AND send_time>? "
       "AND send_time<=? AND message_direction=0 AND send_status=30"},
      {stmt::kNewerReplyOrRead,
       "SELECT 1 FROM QXT_MESSAGE WHERE target_id=? AND category_id=? AND send_time>? AND "
       "(message_direction=1 OR (message_direction=0 AND send_status=50)) LIMIT 1"},
      {stmt::kNewestReceivedClause, " AND message_direction=1"},
      {stmt::kNewestSentOkClause, " AND send_status=30"},
      {stmt::kUnreadMentions,
       "SELECT id,content,read_status,receive_time,send_time,clazz_name,sender_id,extra_content,"
       "extra_column5,extra_column4,delete_time FROM QXT_MESSAGE WHERE target_id=? AND "
       "category_id=? AND extra_column3=1 AND message_direction=1 ORDER BY send_time DESC LIMIT "
       "10"},
      {stmt::kFailListedSends,
       "UPDATE QXT_MESSAGE SET send_status=20 WHERE id IN (SELECT msgid FROM QXT_MESSAGE_TMP) AND "
       "send_status=10"},
      {stmt::kFailAllSends, "UPDATE QXT_MESSAGE SET send_status=20 WHERE send_status=10"},
  };
  // The std::string on the left makes this a comparison of contents; two const char* would be
  // compared by address. EXPECT_EQ carries on after a mismatch, so one run reports each differing
  // statement.
  for (const auto& c : cases) EXPECT_EQ(std::string(c.built), c.text);
}

// Covers the edges of digit conversion: zero must still give one digit, trailing zeros must stay,
// the minus sign must come first, and the largest 64-bit value needs all 19 digits.
TEST(StoreStatements, NumbersKeepTheirSignAndEveryDigit) {
  EXPECT_STREQ(sql_text::Number<0>().c_str(), "0");
  EXPECT_STREQ(sql_text::Number<100>().c_str(), "100");
  EXPECT_STREQ(sql_text::Number<-1>().c_str(), "-1");
  EXPECT_STREQ(sql_text::Number<9223372036854775807LL>().c_str(), "9223372036854775807");
}

}  // namespace
}  // namespace VeskIM
