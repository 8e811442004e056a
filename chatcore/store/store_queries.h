// The read statements whose plans decide the store's speed at scale: the
// history page and the conversation list. store_queries_test.cpp asks SQLite
// for each plan and holds it to the index it is written for.
//
// Threads: any thread; the fixed texts are built once, on first use, and
// live until the process ends (their addresses key the statement cache).
#pragma once

#include <cstddef>
#include <string>

namespace VeskIM::query {

// "SELECT <the page's columns> FROM QXT_MESSAGE ", shared with the searches.
extern const char* const kPageSelect;

// The page's columns: id,message_direction,read_status,receive_time,
// send_time,clazz_name,content,send_status,sender_id,extra_content,
// extra_column5,extra_column4,delete_time.
// Binds target_id, category_id, the boundary send time, then `object_names`
// clazz names when there are any, then the count. Older pages are newest
// first, newer pages oldest first.
const std::string& HistoryPage(bool older);
std::string HistoryPage(bool older, size_t object_names);

// Every conversation joined to its latest message by row id, in table order
// (the list's own order is applied by the store).
// Columns 0-11: target_id,category_id,conversation_title,draft_message,
// is_top,last_time,extra_column5,extra_column1,unread_count,mention_count,
// block_status,latest_msgid; 12-22 the message: id,target_id,category_id,
// content,clazz_name,sender_id,message_direction,read_status,send_status,
// send_time,extra_column5 (all NULL without one).
const std::string& ConversationList();
// Only the listed types; `type_list` is store_sql::TypeList's text.
std::string ConversationList(const std::string& type_list);
// How many rows the list statement of the same `type_list` reads.
std::string ConversationCount(const std::string& type_list);

}  // namespace VeskIM::query
