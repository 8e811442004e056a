/*
 * Assembles the SQL text for history pages and the conversation list from fixed fragments, without
 * touching a database. The unfiltered forms call the general builders once and keep the result for
 * good, while filtered forms are built anew on each call. Callers bind values in the order in
 * which the fragments place their marks, so moving a fragment changes what callers must bind.
 */
#include "chatcore/store/store_queries.h"

#include "chatcore/store/store_sql.h"

namespace VeskIM::query {
namespace {

// Two equalities and then a range on send_time match the column order of the qxt_mi index, so its
// entries already come out in the order the page wants.
constexpr const char* kOlderWhere = "WHERE target_id=? AND category_id=? AND send_time<?";
constexpr const char* kNewerWhere = "WHERE target_id=? AND category_id=? AND send_time>?";
constexpr const char* kOlderOrder = " ORDER BY send_time DESC LIMIT ?";
constexpr const char* kNewerOrder = " ORDER BY send_time ASC LIMIT ?";

// The LEFT JOIN keeps conversations whose latest_msgid finds no message.
constexpr const char* kListSelect =
    "SELECT c.target_id,c.category_id,c.conversation_title,c.draft_message,c.is_top,c.last_time,"
    "c.extra_column5,c.extra_column1,c.unread_count,c.mention_count,c.block_status,c.latest_"
    "msgid,m.id,m.target_id,m.category_id,m.content,m.clazz_name,m.sender_id,m.message_direction,"
    "m.read_status,m.send_status,m.send_time,m.extra_column5 FROM QXT_CONVERSATION c LEFT JOIN "
    "QXT_MESSAGE m ON m.id=c.latest_msgid";
// Table order, which the scan gives without a sort; the caller orders the
// list by a small key (SQLite's sorter would copy every wide row twice).
constexpr const char* kListOrder = " ORDER BY c.rowid";

}  // namespace

const char* const kPageSelect =
    "SELECT id,message_direction,read_status,receive_time,send_time,clazz_name,content,send_"
    "status,sender_id,extra_content,extra_column5,extra_column4,delete_time FROM QXT_MESSAGE ";

const std::string& HistoryPage(bool older) {
  // Never destroyed: a worker may still read while exit handlers run.
  static const auto* const kOlder = new std::string(HistoryPage(true, 0));
  // Both texts are built on the first call, whichever is asked for. Initialisation of a local
  // static is thread-safe, so callers share one string and one address.
  static const auto* const kNewer = new std::string(HistoryPage(false, 0));
  return older ? *kOlder : *kNewer;
}

std::string HistoryPage(bool older, size_t object_names) {
  std::string sql = kPageSelect;
  sql += older ? kOlderWhere : kNewerWhere;
  if (object_names > 0) sql += " AND clazz_name IN(" + store_sql::Marks(object_names) + ")";
  sql += older ? kOlderOrder : kNewerOrder;
  return sql;
}

const std::string& ConversationList() {
  static const auto* const kAll = new std::string(ConversationList(std::string()));
  return *kAll;
}

std::string ConversationList(const std::string& type_list) {
  std::string sql = kListSelect;
  if (!type_list.empty()) sql += " WHERE c.category_id IN(" + type_list + ")";
  return sql + kListOrder;
}

std::string ConversationCount(const std::string& type_list) {
  // The alias c is there so that the WHERE text can be the same as in ConversationList.
  std::string sql = "SELECT COUNT(*) FROM QXT_CONVERSATION c";
  if (!type_list.empty()) sql += " WHERE c.category_id IN(" + type_list + ")";
  return sql;
}

}  // namespace VeskIM::query
