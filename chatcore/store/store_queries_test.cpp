// The plans SQLite picks for the statements that must stay fast at scale:
// a history page walks the conversation's range of the qxt_mi index in
// order (no scan, no sort), and the conversation list reads the
// conversations in table order and finds each latest message by row id
// (never a scan of the messages, no sort).
#include "chatcore/store/store_queries.h"

#include <gtest/gtest.h>

#include <string>

#include "chatcore/store/message_store.h"
#include "chatcore/store/store_test_util.h"

namespace VeskIM {
namespace {

using testing::RawDb;
using testing::TempFolder;

// The plan's lines, one per row.
std::vector<std::string> Plan(RawDb& db, const std::string& sql) {
  return db.Texts("EXPLAIN QUERY PLAN " + sql, 3);
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A store where one conversation holds most messages, the shape under which
// a planner might prefer the send-time index for the page's order.
void FillSkewed(const TempFolder& tmp) {
  testing::RegisterBuiltInContents();
  MessageStore store;
  ASSERT_TRUE(store.Open(tmp.folder(), testing::kAppKey, testing::kUser));
  ASSERT_TRUE(store.BeginTransaction());
  for (int i = 0; i < 2000; ++i)
    ASSERT_GT(store.SaveMessage(testing::Received("big", 1000 + i)), 0);
  for (int k = 0; k < 50; ++k) {
    ASSERT_GT(store.SaveMessage(testing::Received("small" + std::to_string(k), 500 + k, "", 3)), 0);
  }
  ASSERT_TRUE(store.CommitTransaction());
}

// Plan texts differ a little between SQLite releases ("SEARCH TABLE x AS m"
// in older ones, a " LEFT-JOIN" tail in newer ones), so lines are matched by
// the part that names the index.
struct PlanCase {
  const char* name;
  std::string sql;
  const char* required;  // a SEARCH line must contain this
  bool list;             // only the conversations may be scanned
};

std::vector<PlanCase> Cases() {
  constexpr const char* kOlderRange =
      "QXT_MESSAGE USING INDEX qxt_mi (target_id=? AND category_id=? AND send_time<?)";
  constexpr const char* kNewerRange =
      "QXT_MESSAGE USING INDEX qxt_mi (target_id=? AND category_id=? AND send_time>?)";
  constexpr const char* kByRowId = " m USING INTEGER PRIMARY KEY (rowid=?)";
  return {
      {"older page", query::HistoryPage(true), kOlderRange, false},
      {"newer page", query::HistoryPage(false), kNewerRange, false},
      {"older page of two object names", query::HistoryPage(true, 2), kOlderRange, false},
      {"conversation list", query::ConversationList(), kByRowId, true},
      {"conversation list of two types", query::ConversationList("1,3"), kByRowId, true},
  };
}

void ExpectPlans(RawDb& db, const char* when) {
  for (const PlanCase& c : Cases()) {
    const std::vector<std::string> plan = Plan(db, c.sql);
    SCOPED_TRACE(std::string(when) + ", " + c.name + ":\n" + Joined(plan));
    bool found = false;
    for (const std::string& line : plan) {
      if (line.rfind("SEARCH", 0) == 0 && line.find(c.required) != std::string::npos) found = true;
      // No statement sorts: a page takes the index's order, the list the
      // table's.
      EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << line;
      if (c.list) {
        // Every conversation is read, so only the conversations are scanned.
        if (line.rfind("SCAN", 0) == 0) {
          EXPECT_TRUE(EndsWith(line, " c")) << line;
        }
      } else {
        EXPECT_EQ(line.find("SCAN"), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(found) << "no line with: " << c.required;
  }
}

TEST(StoreQueryPlans, PagesWalkTheConversationIndexAndTheListJoinsByRowId) {
  TempFolder tmp;
  FillSkewed(tmp);
  RawDb db(tmp.db_path());
  ExpectPlans(db, "without statistics");
  // A file analysed by some other tool keeps the same plans.
  ASSERT_TRUE(db.Exec("ANALYZE"));
  ASSERT_GT(db.Int("SELECT COUNT(*) FROM sqlite_stat1"), 0);
  ExpectPlans(db, "with statistics");
}

}  // namespace
}  // namespace VeskIM
