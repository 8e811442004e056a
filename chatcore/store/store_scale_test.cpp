// One user's store at scale (10,000 conversations, 1,000,000 messages): every
// read the application makes answers the right rows, in the right order, with
// the right counts. Speed is the benchmark's business, not this test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "chatcore/model/builtin_contents.h"
#include "chatcore/store/message_store.h"
#include "chatcore/store/store_test_util.h"
#include "chatcore/store/testing/scale_store.h"

namespace VeskIM {
namespace {

using testing::ScaleShape;

// What the layout says each conversation holds.
struct Expected {
  struct Conv {
    int64_t latest = -1;  // message index
    int unread = 0;
    std::vector<int64_t> messages;  // indexes, oldest first
    std::vector<int64_t> word_hits;
  };
  std::vector<Conv> convs;
  int unread_total = 0;
  int group_unread = 0;
};

class StoreScaleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::RegisterBuiltInContents();
    tmp_ = new testing::TempFolder();
    {
      MessageStore creator;
      ASSERT_TRUE(creator.Open(tmp_->folder(), testing::kAppKey, testing::kUser));
    }
    ASSERT_TRUE(testing::FillScaleStore(tmp_->db_path(), kShape));
    expected_ = new Expected();
    expected_->convs.resize(kShape.conversations);
    for (int64_t i = 0; i < kShape.messages; ++i) {
      const int k = kShape.ConversationOf(i);
      Expected::Conv& c = expected_->convs[k];
      c.latest = i;
      c.messages.push_back(i);
      if (ScaleShape::HasWord(i)) c.word_hits.push_back(i);
      if (kShape.Unread(i)) {
        ++c.unread;
        ++expected_->unread_total;
        if (ScaleShape::Type(k) == 3) ++expected_->group_unread;
      }
    }
  }
  static void TearDownTestSuite() {
    delete expected_;
    delete tmp_;
  }

  void SetUp() override {
    store_ = std::make_unique<MessageStore>();
    ASSERT_TRUE(store_->Open(tmp_->folder(), testing::kAppKey, testing::kUser));
  }

  // The expected list order: top conversations first, then by latest message.
  static std::vector<int> ExpectedOrder() {
    std::vector<int> order(kShape.conversations);
    for (int k = 0; k < kShape.conversations; ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [](int a, int b) {
      if (ScaleShape::IsTop(a) != ScaleShape::IsTop(b)) return ScaleShape::IsTop(a);
      return expected_->convs[a].latest > expected_->convs[b].latest;
    });
    return order;
  }

  // Failures recorded so far in this test: a loop stops at its first bad row.
  static int Failures() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  static std::string TextOf(const Message& m) {
    auto* text = dynamic_cast<const TextMessageContent*>(m.content.get());
    return text ? text->content : std::string("<not text>");
  }

  // Checks one message read back against the layout's message i.
  static void ExpectMessage(const Message& m, int64_t i) {
    EXPECT_EQ(m.messageId, i + 1);
    EXPECT_EQ(m.sentTime, ScaleShape::SendTime(i));
    EXPECT_EQ(m.direction, ScaleShape::Outgoing(i) ? kDirectionSend : kDirectionReceive);
    EXPECT_EQ(TextOf(m), ScaleShape::Searchable(i));
  }

  // Each read checked against the untouched layout. Fatal failures end
  // only the check they occur in.
  void CheckConversationList();
  void CheckUnreadTotals();
  void CheckHistoryPages();
  void CheckSearch();

  static constexpr ScaleShape kShape{};
  static testing::TempFolder* tmp_;
  static Expected* expected_;
  std::unique_ptr<MessageStore> store_;
};

testing::TempFolder* StoreScaleTest::tmp_ = nullptr;
Expected* StoreScaleTest::expected_ = nullptr;

void StoreScaleTest::CheckConversationList() {
  const std::vector<Conversation> list = store_->GetConversationList({});
  ASSERT_EQ(list.size(), static_cast<size_t>(kShape.conversations));
  const std::vector<int> order = ExpectedOrder();
  const int failures = Failures();
  for (size_t n = 0; n < list.size(); ++n) {
    const int k = order[n];
    const Conversation& c = list[n];
    SCOPED_TRACE("position " + std::to_string(n));
    ASSERT_EQ(c.targetId, ScaleShape::Target(k));
    EXPECT_EQ(c.conversationType, ScaleShape::Type(k));
    EXPECT_EQ(c.isTop, ScaleShape::IsTop(k));
    EXPECT_EQ(c.unreadCount, expected_->convs[k].unread);
    ExpectMessage(c.latestMsg, expected_->convs[k].latest);
    if (Failures() > failures) return;  // one broken row is enough to read
  }
  // Filtered by type: only the groups, in the same relative order.
  const std::vector<Conversation> groups = store_->GetConversationList({3});
  ASSERT_EQ(groups.size(), static_cast<size_t>(kShape.conversations / 10));
  size_t g = 0;
  for (int k : order) {
    if (ScaleShape::Type(k) != 3) continue;
    ASSERT_EQ(groups[g++].targetId, ScaleShape::Target(k));
  }
}

void StoreScaleTest::CheckUnreadTotals() {
  EXPECT_EQ(store_->GetUnreadCountByTypes({1, 3}), expected_->unread_total);
  EXPECT_EQ(store_->GetUnreadCountByTypes({3}), expected_->group_unread);
  for (int k : {0, 3, 99, 100, 5003, kShape.conversations - 1}) {
    EXPECT_EQ(store_->GetUnreadCount(ScaleShape::Target(k), ScaleShape::Type(k)),
              expected_->convs[k].unread)
        << k;
  }
}

void StoreScaleTest::CheckHistoryPages() {
  constexpr int kPage = 20;
  for (int k : {7, 13, 4242}) {  // two big conversations and a small one
    SCOPED_TRACE("conversation " + std::to_string(k));
    const std::vector<int64_t>& all = expected_->convs[k].messages;
    const std::string target = ScaleShape::Target(k);
    const int32_t type = ScaleShape::Type(k);
    // Older pages from the newest down to the oldest, newest first.
    size_t seen = 0;
    int64_t boundary = 0;
    const int failures = Failures();
    while (seen < all.size()) {
      const auto page = store_->GetHistory(target, type, boundary, kPage, {}, true);
      const size_t want = std::min<size_t>(kPage, all.size() - seen);
      ASSERT_EQ(page.size(), want);
      for (size_t n = 0; n < page.size(); ++n)
        ExpectMessage(page[n], all[all.size() - 1 - seen - n]);
      if (Failures() > failures) return;
      seen += page.size();
      boundary = page.back().sentTime;
    }
    EXPECT_TRUE(store_->GetHistory(target, type, boundary, kPage, {}, true).empty());
    // A newer page from the middle, oldest first.
    const size_t mid = all.size() / 2;
    const auto newer =
        store_->GetHistory(target, type, ScaleShape::SendTime(all[mid]), kPage, {}, false);
    ASSERT_EQ(newer.size(), std::min<size_t>(kPage, all.size() - mid - 1));
    for (size_t n = 0; n < newer.size(); ++n) ExpectMessage(newer[n], all[mid + 1 + n]);
  }
}

void StoreScaleTest::CheckSearch() {
  for (int k : {0, 3, 4242}) {
    SCOPED_TRACE("conversation " + std::to_string(k));
    const std::vector<int64_t>& hits = expected_->convs[k].word_hits;
    const std::string target = ScaleShape::Target(k);
    const int32_t type = ScaleShape::Type(k);
    EXPECT_EQ(store_->SearchCount(target, type, ScaleShape::kWord),
              static_cast<int32_t>(hits.size()));
    const auto found = store_->SearchMessages(target, type, ScaleShape::kWord, 0, 0);
    ASSERT_EQ(found.size(), hits.size());
    for (size_t n = 0; n < found.size(); ++n) ExpectMessage(found[n], hits[hits.size() - 1 - n]);
  }
  // Across the store: one conversation per conversation with a match.
  int with_hits = 0;
  for (const auto& c : expected_->convs) with_hits += c.word_hits.empty() ? 0 : 1;
  EXPECT_EQ(store_->SearchConversations(ScaleShape::kWord, {}, {}).size(),
            static_cast<size_t>(with_hits));
}

// Generating the file takes most of the time, and ctest runs each test in a
// process of its own: the reads share one test, on one file.
TEST_F(StoreScaleTest, ReadsAnswerTheLayout) {
  {
    SCOPED_TRACE("conversation list");
    CheckConversationList();
  }
  {
    SCOPED_TRACE("unread totals");
    CheckUnreadTotals();
  }
  {
    SCOPED_TRACE("history pages");
    CheckHistoryPages();
  }
  {
    SCOPED_TRACE("search");
    CheckSearch();
  }
}

// Defined last: run in one process with the reads, it writes after them.
TEST_F(StoreScaleTest, ClearUnreadThenColdStartKeepsTheCounts) {
  const int k = 42;
  const std::string target = ScaleShape::Target(k);
  const int32_t type = ScaleShape::Type(k);
  ASSERT_GT(expected_->convs[k].unread, 0);
  ASSERT_TRUE(store_->ClearUnread(target, type));
  EXPECT_EQ(store_->GetUnreadCount(target, type), 0);
  int32_t unread = -1, mentions = -1;
  ASSERT_TRUE(store_->GetUnreadAfter(target, type, 0, &unread, &mentions));
  EXPECT_EQ(unread, 0);  // no message of it is counted any more
  EXPECT_EQ(mentions, 0);
  const int total = expected_->unread_total - expected_->convs[k].unread;
  EXPECT_EQ(store_->GetUnreadCountByTypes({1, 3}), total);

  // Cold start: a new store object on the same file lists the same state.
  store_.reset();
  MessageStore reopened;
  ASSERT_TRUE(reopened.Open(tmp_->folder(), testing::kAppKey, testing::kUser));
  const std::vector<Conversation> list = reopened.GetConversationList({});
  ASSERT_EQ(list.size(), static_cast<size_t>(kShape.conversations));
  const std::vector<int> order = ExpectedOrder();
  int sum = 0;
  for (size_t n = 0; n < list.size(); ++n) {
    ASSERT_EQ(list[n].targetId, ScaleShape::Target(order[n])) << n;
    sum += list[n].unreadCount;
  }
  EXPECT_EQ(sum, total);
  EXPECT_EQ(reopened.GetUnreadCountByTypes({1, 3}), total);
}

}  // namespace
}  // namespace VeskIM
