#include "chatcore/store/message_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "chatcore/model/builtin_contents.h"
#include "chatcore/store/store_test_util.h"

namespace VeskIM {
namespace {

using testing::LogCapture;
using testing::RawDb;
using testing::Received;
using testing::Sent;
using testing::TempFolder;

class MessageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RegisterBuiltInContents();
    ASSERT_TRUE(store_.Open(tmp_.folder(), testing::kAppKey, testing::kUser));
  }
  int64_t ConvInt(const std::string& column, const std::string& target, int type = 1) {
    return raw().Int("SELECT " + column + " FROM QXT_CONVERSATION WHERE target_id='" + target +
                     "' AND category_id=" + std::to_string(type));
  }
  int64_t MsgInt(const std::string& column, int64_t id) {
    return raw().Int("SELECT " + column + " FROM QXT_MESSAGE WHERE id=" + std::to_string(id));
  }
  RawDb& raw() {
    if (!raw_) raw_ = std::make_unique<RawDb>(tmp_.db_path());
    return *raw_;
  }

  TempFolder tmp_;
  MessageStore store_;
  std::unique_ptr<RawDb> raw_;
};

TEST_F(MessageStoreTest, SameUidTwiceKeepsOneRow) {
  LogCapture log;
  const int64_t first = store_.SaveMessage(Received("peer", 1000, "UID-1"));
  EXPECT_GT(first, 0);
  EXPECT_EQ(store_.SaveMessage(Received("peer", 2000, "UID-1")), -1);
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM QXT_MESSAGE"), 1);
  EXPECT_EQ(ConvInt("unread_count", "peer"), 1);
  EXPECT_TRUE(log.Contains("P-reason-C;;;save_msg;;;message exists:UID-1"));
  EXPECT_TRUE(log.Contains("P-reason-C;;;save_msg;;;rowid:" + std::to_string(first)));
}

TEST_F(MessageStoreTest, ContentKeyDuplicateOnlyWithTheFlag) {
  LogCapture log;
  ASSERT_GT(store_.SaveMessage(Received("peer", 1000)), 0);
  auto again = Received("peer", 1000);
  EXPECT_GT(store_.SaveMessage(again), 0) << "no check without the flag";
  again.check_duplicate = true;
  EXPECT_EQ(store_.SaveMessage(again), -1);
  EXPECT_TRUE(log.Contains("P-reason-C;;;save_msg;;;message exists:1000"));
  again.sender_id = "other";
  EXPECT_GT(store_.SaveMessage(again), 0) << "another sender is not a duplicate";
}

TEST_F(MessageStoreTest, SentMessageIsStoredReadAndNotCounted) {
  auto a = Sent("peer", 1000);
  a.read_status = 0;
  a.read_flag = 0;
  a.sender_id = "someone-else";
  const int64_t id = store_.SaveMessage(a);
  ASSERT_GT(id, 0);
  EXPECT_EQ(MsgInt("read_status", id), 1);
  EXPECT_EQ(MsgInt("extra_column1", id), 1);
  EXPECT_EQ(MsgInt("message_direction", id), 0);
  EXPECT_EQ(raw().Texts("SELECT sender_id FROM QXT_MESSAGE")[0], "me");
  EXPECT_EQ(ConvInt("unread_count", "peer"), 0);
  EXPECT_EQ(ConvInt("latest_msgid", "peer"), id);
}

TEST_F(MessageStoreTest, ChatroomMessagesAreNotCounted) {
  const int64_t id = store_.SaveMessage(Received("room", 1000, "", kConversationChatroom));
  EXPECT_EQ(MsgInt("read_status", id), 1);
  EXPECT_EQ(ConvInt("unread_count", "room", kConversationChatroom), 0);
}

TEST_F(MessageStoreTest, MissingTimesDefaultToServerNow) {
  auto a = Received("peer", 0);
  a.receive_time = 0;
  a.clock_offset = 3'600'000;  // the local clock runs an hour ahead
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const int64_t id = store_.SaveMessage(a);
  const int64_t t = MsgInt("send_time", id);
  EXPECT_GE(t, before - 3'600'000);
  EXPECT_LT(t, before - 3'500'000);
  EXPECT_EQ(MsgInt("receive_time", id), t);
}

TEST_F(MessageStoreTest, OlderMessageIntoExistingConversation) {
  struct Case {
    bool keep_latest;
    bool moves_latest;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    const std::string target = c.keep_latest ? "keep" : "move";
    auto newest = Received(target, 5000);
    newest.read_flag = 1;
    const int64_t first = store_.SaveMessage(newest);
    auto older = Received(target, 1000);
    older.read_flag = 1;
    older.keep_latest = c.keep_latest;
    const int64_t second = store_.SaveMessage(older);
    ASSERT_GT(second, first);
    EXPECT_EQ(ConvInt("last_time", target), 5000) << target;
    EXPECT_EQ(ConvInt("latest_msgid", target), c.moves_latest ? second : first) << target;
  }
}

TEST_F(MessageStoreTest, NewerMessageMovesLastTimeAndCounts) {
  store_.SaveMessage(Received("peer", 1000));
  auto m = Received("peer", 2000);
  m.mention = 1;
  const int64_t id = store_.SaveMessage(m);
  EXPECT_EQ(ConvInt("last_time", "peer"), 2000);
  EXPECT_EQ(ConvInt("unread_count", "peer"), 2);
  EXPECT_EQ(ConvInt("mention_count", "peer"), 1);
  EXPECT_EQ(ConvInt("latest_msgid", "peer"), id);
  EXPECT_EQ(store_.GetUnreadCount("peer", 1), 2);
  EXPECT_EQ(store_.GetUnreadCountByTypes({1, 3}), 2);
  EXPECT_EQ(store_.GetUnreadCountByTypes({100, -1}), -1);
  EXPECT_EQ(store_.GetUnreadCountOf({{"peer", 1}, {"x' OR 1=1 --", 1}}), 2);
}

// A save whose conversation or sending mark cannot be written fails whole,
// alone or inside a batch's transaction: no message its conversation does
// not count, no own message that is never retried or failed.
TEST_F(MessageStoreTest, ASaveWhoseConversationCannotBeWrittenFailsWhole) {
  struct Case {
    const char* name;
    const char* refused;  // the statement a trigger refuses
    bool existing;        // the conversation exists before the save
    bool sending;         // an own message still being sent
    bool in_batch;
  };
  const Case cases[] = {
      {"update", "UPDATE ON QXT_CONVERSATION", true, false, false},
      {"insert", "INSERT ON QXT_CONVERSATION", false, false, false},
      {"update in a batch", "UPDATE ON QXT_CONVERSATION", true, false, true},
      {"insert in a batch", "INSERT ON QXT_CONVERSATION", false, false, true},
      {"sending mark", "INSERT ON QXT_MESSAGE_TMP", true, true, false},
      {"sending mark in a batch", "INSERT ON QXT_MESSAGE_TMP", true, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "peer" + std::to_string(++n);
    if (c.existing) {
      ASSERT_GT(store_.SaveMessage(Received(target, 1000, target + "-0")), 0);
    }
    const int64_t rows = raw().Int("SELECT COUNT(*) FROM QXT_MESSAGE");
    const int64_t sending = raw().Int("SELECT COUNT(*) FROM QXT_MESSAGE_TMP");
    const int32_t unread = store_.GetUnreadCount(target, 1);
    const std::string only_target = c.sending ? "" : " WHEN NEW.target_id='" + target + "'";
    ASSERT_TRUE(raw().Exec(std::string("CREATE TRIGGER refuse BEFORE ") + c.refused + only_target +
                           " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    if (c.in_batch) {
      ASSERT_TRUE(store_.BeginTransaction());
    }
    auto m = c.sending ? Sent(target, 2000, kSentSending) : Received(target, 2000, target + "-1");
    MessageStore::SaveResult outcome = MessageStore::SaveResult::kSaved;
    EXPECT_EQ(store_.SaveMessage(m, &outcome), -1);
    EXPECT_EQ(outcome, MessageStore::SaveResult::kFailed);
    if (c.in_batch) {
      // The batch goes on: a later save in it lands and commits.
      EXPECT_GT(store_.SaveMessage(Received("other" + target, 3000, target + "-2")), 0);
      ASSERT_TRUE(store_.CommitTransaction());
    }
    ASSERT_TRUE(raw().Exec("DROP TRIGGER refuse"));
    EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM QXT_MESSAGE"), rows + (c.in_batch ? 1 : 0));
    EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM QXT_MESSAGE WHERE target_id='" + target +
                        "' AND send_time=2000"),
              0);
    EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM QXT_MESSAGE_TMP"), sending);
    EXPECT_EQ(store_.GetUnreadCount(target, 1), unread);
    // The same message saves once the store can be written again.
    EXPECT_GT(store_.SaveMessage(m), 0);
    EXPECT_EQ(ConvInt("last_time", target), 2000);
  }
}

TEST_F(MessageStoreTest, DraftsOnMissingConversations) {
  EXPECT_TRUE(store_.SetDraft("nobody", 1, ""));
  EXPECT_FALSE(store_.ConversationExists("nobody", 1)) << "clearing creates nothing";
  EXPECT_TRUE(store_.SetDraft("new", 1, "half a thought"));
  EXPECT_TRUE(store_.ConversationExists("new", 1));
  EXPECT_EQ(store_.GetDraft("new", 1), "half a thought");
  EXPECT_EQ(ConvInt("latest_msgid", "new"), -1);
  EXPECT_TRUE(store_.SetDraft("new", 1, ""));
  EXPECT_EQ(store_.GetDraft("new", 1), "");
}

TEST_F(MessageStoreTest, TopOnMissingConversations) {
  EXPECT_TRUE(store_.SetTop("nobody", 1, false));
  EXPECT_FALSE(store_.ConversationExists("nobody", 1));
  EXPECT_TRUE(store_.SetTop("pinned", 1, true));
  EXPECT_EQ(ConvInt("is_top", "pinned"), 1);
  EXPECT_GT(ConvInt("top_time", "pinned"), 0);
  EXPECT_TRUE(store_.SetTop("pinned", 1, false));
  EXPECT_EQ(ConvInt("is_top", "pinned"), 0);
}

TEST_F(MessageStoreTest, SearchMatchesWordsLiterally) {
  struct Row {
    const char* searchable;
  };
  const char* rows[] = {"100% sure", "1000 sure", "snake_case", "snakeXcase",
                        "it's here", "its here",  "back\\slash"};
  int64_t t = 1000;
  for (const char* text : rows) {
    auto a = Received("peer", t += 10);
    a.searchable = text;
    store_.SaveMessage(a);
  }
  struct Case {
    std::string word;
    int matches;
  };
  for (const Case& c : {Case{"0%", 1}, Case{"%", 1}, Case{"_", 1}, Case{"e_c", 1}, Case{"it's", 1},
                        Case{"'", 1}, Case{"sure", 2}, Case{"\\", 1}, Case{"' OR '1'='1", 0}}) {
    EXPECT_EQ(store_.SearchCount("peer", 1, c.word), c.matches) << c.word;
    EXPECT_EQ(static_cast<int>(store_.SearchMessages("peer", 1, c.word, 0, 0).size()), c.matches)
        << c.word;
  }
  auto page = store_.SearchMessages("peer", 1, "sure", 0, 1);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].sentTime, 1020) << "newest first";
  EXPECT_EQ(store_.SearchMessages("peer", 1, "sure", 1020, 0).size(), 1u);

  auto convs = store_.SearchConversations("sure", {1}, {"QX:TxtMsg"});
  ASSERT_EQ(convs.size(), 1u);
  EXPECT_EQ(convs[0].matchCount, 2);
  EXPECT_EQ(convs[0].latestMsg.sentTime, 1020);
  EXPECT_TRUE(store_.SearchConversations("sure", {1}, {"QX:ImgMsg"}).empty());
}

TEST_F(MessageStoreTest, DeletingMessagesAdjustsCountsAndLatest) {
  auto m1 = Received("peer", 1000);
  m1.mention = 1;
  const int64_t id1 = store_.SaveMessage(m1);
  const int64_t id2 = store_.SaveMessage(Received("peer", 2000));
  auto m3 = Received("peer", 3000);
  m3.mention = 1;
  const int64_t id3 = store_.SaveMessage(m3);
  const int64_t other = store_.SaveMessage(Received("other", 1500));
  ASSERT_EQ(ConvInt("unread_count", "peer"), 3);
  ASSERT_EQ(ConvInt("mention_count", "peer"), 2);

  EXPECT_TRUE(store_.DeleteMessages({id3, 0, -4}));
  EXPECT_EQ(ConvInt("unread_count", "peer"), 2);
  EXPECT_EQ(ConvInt("mention_count", "peer"), 1);
  EXPECT_EQ(ConvInt("latest_msgid", "peer"), id2);

  EXPECT_TRUE(store_.DeleteMessages({id1, id2, other}));
  EXPECT_EQ(ConvInt("unread_count", "peer"), 0);
  EXPECT_EQ(ConvInt("mention_count", "peer"), 0);
  EXPECT_EQ(ConvInt("latest_msgid", "peer"), -1);
  EXPECT_EQ(ConvInt("unread_count", "other"), 0);
  EXPECT_FALSE(store_.DeleteMessages({0, -1})) << "nothing to delete";
}

TEST_F(MessageStoreTest, ReadStatusBothWays) {
  auto m = Received("peer", 1000);
  m.mention = 1;
  const int64_t id = store_.SaveMessage(m);
  store_.SaveMessage(Received("peer", 2000));
  ASSERT_EQ(ConvInt("unread_count", "peer"), 2);

  EXPECT_TRUE(store_.SetReadStatus(id, 1));
  EXPECT_EQ(MsgInt("read_status", id), 1);
  EXPECT_EQ(MsgInt("extra_column1", id), 1);
  EXPECT_EQ(MsgInt("extra_column3", id), 0);
  EXPECT_EQ(ConvInt("unread_count", "peer"), 1);
  EXPECT_EQ(ConvInt("mention_count", "peer"), 0);

  EXPECT_TRUE(store_.SetReadStatus(id, 1)) << "already read: no second adjustment";
  EXPECT_EQ(ConvInt("unread_count", "peer"), 1);

  EXPECT_TRUE(store_.SetReadStatus(id, 0));
  EXPECT_EQ(MsgInt("extra_column1", id), 0);
  EXPECT_EQ(ConvInt("unread_count", "peer"), 2);
  EXPECT_FALSE(store_.SetReadStatus(9999, 1));
}

TEST_F(MessageStoreTest, ClearUnreadAndReadWindow) {
  for (int64_t t : {1000, 2000, 3000}) store_.SaveMessage(Received("peer", t));
  EXPECT_TRUE(store_.MarkReadUntil("peer", 1, 2000));
  EXPECT_EQ(ConvInt("unread_count", "peer"), 1);
  EXPECT_EQ(ConvInt("read_time", "peer"), 2000);
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM QXT_MESSAGE WHERE extra_column1=0"), 1);
  EXPECT_TRUE(store_.ClearUnread("peer", 1));
  EXPECT_EQ(ConvInt("unread_count", "peer"), 0);
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM QXT_MESSAGE WHERE extra_column1=0"), 0);
}

TEST_F(MessageStoreTest, ConversationListOrder) {
  // a: latest message 3000; b: latest 5000; c: no message, last_time from a
  // draft (now, the newest); d: top with an old message.
  auto a = Received("a", 3000);
  store_.SaveMessage(a);
  store_.SaveMessage(Received("b", 5000));
  store_.SaveMessage(Received("d", 100));
  ASSERT_TRUE(store_.SetTop("d", 1, true));
  ASSERT_TRUE(store_.SetDraft("c", 1, "draft"));
  // e: an older message saved last makes it the latest id; the sort uses
  // that message's time, not last_time.
  store_.SaveMessage(Received("e", 6000));
  store_.SaveMessage(Received("e", 2000));

  auto list = store_.GetConversationList({});
  std::vector<std::string> order;
  for (const auto& c : list) order.push_back(c.targetId);
  EXPECT_EQ(order, (std::vector<std::string>{"d", "c", "b", "a", "e"}));
  EXPECT_TRUE(list[0].isTop);
  EXPECT_EQ(list[2].latestMsg.sentTime, 5000);
  EXPECT_EQ(list[2].unreadCount, 1);
  EXPECT_EQ(list[1].draft, "draft");
  EXPECT_EQ(list[1].latestMsg.messageId, 0) << "no latest message";

  EXPECT_EQ(store_.GetConversationList({3}).size(), 0u);
  EXPECT_EQ(store_.GetConversationList({1, 3}).size(), 5u);
  EXPECT_EQ(store_.GetConversationList({100}).size(), 0u) << "no type in 0 to 99";
}

// The save path lends its texts to cached statements instead of copying them;
// each record here is gone before the next save reuses those statements.
template <typename S>
concept BindsTemporaries = requires(S& st) {
  st.BindRef(std::string("temporary"));
};
static_assert(!BindsTemporaries<Stmt>, "a borrowed text must outlive the statement");

TEST_F(MessageStoreTest, BorrowedTextsAreStoredExactly) {
  const std::vector<std::string> texts = {"x", std::string(3000, 'q'), "", "\xc3\xa9\xe2\x82\xac"};
  std::vector<int64_t> ids;
  for (size_t i = 0; i < texts.size(); ++i) {
    auto args = std::make_unique<MessageStore::SaveArgs>(
        Received("peer" + texts[i], 1000 + static_cast<int64_t>(i), "UID-" + texts[i]));
    args->content = "{\"content\":\"" + texts[i] + "\"}";
    args->searchable = texts[i];
    args->source = "src" + texts[i];
    ids.push_back(store_.SaveMessage(*args));
    ASSERT_GT(ids.back(), 0) << i;
  }
  auto text = [this](const std::string& sql) {
    const std::vector<std::string> rows = raw().Texts(sql);
    return rows.empty() ? std::string("<no row>") : rows[0];
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string where = " FROM QXT_MESSAGE WHERE id=" + std::to_string(ids[i]);
    EXPECT_EQ(text("SELECT target_id" + where), "peer" + texts[i]);
    EXPECT_EQ(text("SELECT extra_column5" + where), "UID-" + texts[i]);
    EXPECT_EQ(text("SELECT extra_column6" + where), texts[i]);
    EXPECT_EQ(text("SELECT source" + where), "src" + texts[i]);
    EXPECT_EQ(text("SELECT content" + where), "{\"content\":\"" + texts[i] + "\"}");
    EXPECT_EQ(ConvInt("latest_msgid", "peer" + texts[i]), ids[i]);
  }
}

TEST_F(MessageStoreTest, ReadBackMessages) {
  auto a = Received("peer", 1000, "U1");
  a.content = testing::TextJson("hello");
  const int64_t id = store_.SaveMessage(a);
  const int64_t sent = store_.SaveMessage(Sent("peer", 2000, 10));

  Message m;
  ASSERT_TRUE(store_.GetMessage(id, &m));
  EXPECT_EQ(m.targetId, "peer");
  EXPECT_EQ(m.conversationType, 1);
  EXPECT_EQ(m.direction, kDirectionReceive);
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.messageUid, "U1");
  ASSERT_NE(m.content, nullptr);
  EXPECT_EQ(m.content->getObjectName(), "QX:TxtMsg");
  EXPECT_EQ(static_cast<TextMessageContent*>(m.content.get())->content, "hello");

  ASSERT_TRUE(store_.GetMessage(sent, &m));
  EXPECT_EQ(m.direction, kDirectionSend);
  EXPECT_EQ(m.status, 10);

  Message by_uid;
  ASSERT_TRUE(store_.GetMessageByUid("U1", &by_uid));
  EXPECT_EQ(by_uid.messageId, id);
  EXPECT_EQ(store_.GetMessageUid(id), "U1");
  EXPECT_FALSE(store_.GetMessage(424242, &m));
  EXPECT_EQ(store_.GetSendTime(sent), 2000);
  EXPECT_EQ(store_.GetSendTime(0), 0);
  EXPECT_EQ(store_.GetNewestSendTime("peer", 1, MessageStore::NewestKind::kReceived), 1000);
  EXPECT_EQ(store_.GetNewestSendTime("peer", 1, MessageStore::NewestKind::kAny), 2000);
  store_.MarkSent(sent, "U2", 3000);
  EXPECT_EQ(store_.GetNewestSendTime("peer", 1, MessageStore::NewestKind::kSentOk), 3000);
}

TEST_F(MessageStoreTest, HistoryPages) {
  for (int64_t t = 1; t <= 10; ++t) {
    auto a = Received("peer", t * 100);
    if (t % 2 == 0) a.object_name = "QX:CustomMsg";
    store_.SaveMessage(a);
  }
  auto times = [](const std::vector<Message>& page) {
    std::vector<int64_t> out;
    for (const auto& m : page) out.push_back(m.sentTime);
    return out;
  };
  EXPECT_EQ(times(store_.GetHistory("peer", 1, 0, 3, {}, true)),
            (std::vector<int64_t>{1000, 900, 800}));
  EXPECT_EQ(times(store_.GetHistory("peer", 1, 800, 2, {}, true)),
            (std::vector<int64_t>{700, 600}));
  EXPECT_EQ(times(store_.GetHistory("peer", 1, 800, 5, {}, false)),
            (std::vector<int64_t>{900, 1000}));
  EXPECT_EQ(times(store_.GetHistory("peer", 1, 0, 3, {"QX:CustomMsg"}, true)),
            (std::vector<int64_t>{1000, 800, 600}));
  EXPECT_TRUE(store_.GetHistory("peer", 1, 0, 0, {}, true).empty());
}

TEST_F(MessageStoreTest, SendingMessagesFailAtNextOpen) {
  const int64_t sending = store_.SaveMessage(Sent("peer", 1000, 10));
  const int64_t done = store_.SaveMessage(Sent("peer", 1100, 10));
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM QXT_MESSAGE_TMP"), 2);
  ASSERT_TRUE(store_.MarkSent(done, "UID-9", 5000));
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM QXT_MESSAGE_TMP"), 1);
  EXPECT_EQ(ConvInt("latest_msgid", "peer"), done);
  EXPECT_EQ(ConvInt("last_time", "peer"), 5000);
  EXPECT_EQ(MsgInt("send_time", done), 5000);

  store_.Close();
  EXPECT_EQ(store_.SaveMessage(Sent("peer", 1200, 10)), 0) << "closed store";
  ASSERT_TRUE(store_.Open(tmp_.folder(), testing::kAppKey, testing::kUser));
  EXPECT_EQ(MsgInt("send_status", sending), 20);
  EXPECT_EQ(MsgInt("send_status", done), 30);
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM QXT_MESSAGE_TMP"), 0);
}

TEST_F(MessageStoreTest, MarkFailedKeepsUidAndLeavesSendingSet) {
  const int64_t id = store_.SaveMessage(Sent("peer", 1000, 10));
  EXPECT_TRUE(store_.MarkSent(id, "U", 0)) << "no time: failed";
  EXPECT_EQ(MsgInt("send_status", id), 20);
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM QXT_MESSAGE_TMP"), 0);
}

TEST_F(MessageStoreTest, OwnCopyWithoutUidTakesTheUidOfItsPulledTwin) {
  const struct {
    const char* what;
    int32_t status;       // of the local copy
    const char* content;  // of the pulled message
    bool uid_stored;      // the pulled UID is stored already
    bool adopted;
  } cases[] = {
      {"failed copy", 20, "hi", false, true},        {"copy still sending", 10, "hi", false, true},
      {"copy already sent", 30, "hi", false, false}, {"other content", 20, "bye", false, false},
      {"UID already stored", 20, "hi", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string peer = "peer" + std::to_string(n);
    const std::string uid = "uid" + std::to_string(n++);
    const int64_t id = store_.SaveMessage(Sent(peer, 1000, c.status));
    ASSERT_GT(id, 0) << c.what;
    if (c.uid_stored) {
      ASSERT_GT(store_.SaveMessage(Received(peer, 2000, uid)), 0);
    }
    const int64_t got =
        store_.AdoptOwnCopy(peer, 1, "QX:TxtMsg", testing::TextJson(c.content), uid);
    EXPECT_EQ(got, c.adopted ? id : 0) << c.what;
    EXPECT_EQ(store_.GetMessageUid(id), c.adopted ? uid : "") << c.what;
    EXPECT_EQ(MsgInt("send_status", id), c.status) << c.what;
  }
}

TEST_F(MessageStoreTest, SyncMarksOnlyRise) {
  EXPECT_EQ(store_.GetSyncMarks().sync_time, 0);
  EXPECT_TRUE(store_.SetSyncTime(500));
  EXPECT_TRUE(store_.SetSendSyncTime(300));
  EXPECT_FALSE(store_.SetSyncTime(400));
  EXPECT_FALSE(store_.SetSendSyncTime(300));
  EXPECT_TRUE(store_.SetSyncTime(600));
  const auto marks = store_.GetSyncMarks();
  EXPECT_EQ(marks.sync_time, 600);
  EXPECT_EQ(marks.send_time, 300);
}

TEST_F(MessageStoreTest, PublicServiceNeedsAccountWhenPulling) {
  store_.SetAccountPull(true);
  const int64_t id = store_.SaveMessage(Received("svc", 1000, "", 7));
  ASSERT_GT(id, 0);
  EXPECT_FALSE(store_.ConversationExists("svc", 7));
  EXPECT_EQ(MsgInt("extra_column1", id), 1) << "marked read";

  ASSERT_TRUE(store_.SaveUser("svc", 7, "Service", "http://p", "{}", 77));
  store_.SaveMessage(Received("svc", 2000, "", 7));
  EXPECT_TRUE(store_.ConversationExists("svc", 7));
  EXPECT_EQ(raw().Texts("SELECT conversation_title FROM QXT_CONVERSATION")[0], "Service");

  auto accounts = store_.GetAccounts();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].aId, "svc");
  EXPECT_EQ(accounts[0].aType, 7);
  EXPECT_EQ(accounts[0].aName, "Service");
  EXPECT_EQ(accounts[0].aUri, "http://p");
  EXPECT_EQ(accounts[0].aExtra, "{}");
}

TEST_F(MessageStoreTest, AccountsMark) {
  EXPECT_EQ(store_.GetAccountsMark().digest, "");
  EXPECT_EQ(store_.GetAccountsMark().time, 0);
  store_.SaveUser("b", 8, "", "", "", 20);
  store_.SaveUser("a", 7, "", "", "", 30);
  store_.SaveUser("z", 1, "", "", "", 99);  // not an account
  const auto mark = store_.GetAccountsMark();
  EXPECT_EQ(mark.time, 30);
  EXPECT_EQ(mark.digest, "187ef4436122d1cc2f40dc2b92f0eba0");  // md5("ab")

  store_.SaveMessage(Received("gone", 1000, "", 8));
  ASSERT_TRUE(store_.ConversationExists("gone", 8));
  EXPECT_TRUE(store_.RemoveOrphanAccounts());
  EXPECT_FALSE(store_.ConversationExists("gone", 8));
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM QXT_MESSAGE WHERE target_id='gone'"), 0);
  EXPECT_TRUE(store_.DeleteAccounts());
  EXPECT_TRUE(store_.GetAccounts().empty());
}

TEST_F(MessageStoreTest, KeyValueMapAndSettingsAndCommands) {
  EXPECT_TRUE(store_.SetValue("k1", "50% off"));
  EXPECT_TRUE(store_.SetValue("k2", "500 off"));
  EXPECT_TRUE(store_.SetValue("k3", "o'clock"));
  std::string v;
  EXPECT_TRUE(store_.GetValue("k1", &v));
  EXPECT_EQ(v, "50% off");
  EXPECT_FALSE(store_.GetValue("missing", &v));
  EXPECT_EQ(store_.SearchValues("0%"), std::vector<std::string>{"50% off"});
  EXPECT_EQ(store_.SearchValues("o'c"), std::vector<std::string>{"o'clock"});

  EXPECT_TRUE(store_.SetSetting("t", 1, "key", "value", 5, 1, false));
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM QXT_SETTING"), 1);
  EXPECT_TRUE(store_.SetSetting("t", 1, "key", "", 6, 0, true));
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM QXT_SETTING"), 0);
  EXPECT_EQ(store_.GetSettingVersion(), 0);
  EXPECT_TRUE(store_.SetSettingVersion(77));
  EXPECT_EQ(store_.GetSettingVersion(), 77);

  std::string uid;
  int64_t time = 0;
  EXPECT_FALSE(store_.GetCommand("t", 1, "QX:CmdMsg", &uid, &time));
  EXPECT_TRUE(store_.SetCommand("t", 1, "QX:CmdMsg", "U1", 10));
  EXPECT_TRUE(store_.SetCommand("t", 1, "QX:CmdMsg", "U2", 20));
  EXPECT_TRUE(store_.GetCommand("t", 1, "QX:CmdMsg", &uid, &time));
  EXPECT_EQ(uid, "U2");
  EXPECT_EQ(time, 20);
}

TEST_F(MessageStoreTest, ReceiptMarks) {
  const int64_t s1 = store_.SaveMessage(Sent("peer", 1000));
  const int64_t s2 = store_.SaveMessage(Sent("peer", 2000));
  EXPECT_FALSE(store_.NewerReplyOrReadExists("peer", 1, 500));
  EXPECT_TRUE(store_.MarkSentReadUntil("peer", 1, 1500));
  EXPECT_EQ(MsgInt("send_status", s1), 50);
  EXPECT_EQ(MsgInt("send_status", s2), 30);
  EXPECT_EQ(store_.GetReceiptTime("peer", 1), 1500);
  EXPECT_TRUE(store_.NewerReplyOrReadExists("peer", 1, 500));
  EXPECT_FALSE(store_.NewerReplyOrReadExists("peer", 1, 1000));
}

TEST_F(MessageStoreTest, ConversationRemovalAndTypes) {
  store_.SaveMessage(Received("p", 1000));
  store_.SaveMessage(Received("g", 1000, "", 3));
  EXPECT_TRUE(store_.DeleteByTypes({3, 250}));
  EXPECT_FALSE(store_.ConversationExists("g", 3));
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM QXT_MESSAGE"), 1);
  EXPECT_TRUE(store_.DeleteConversationMessages("p", 1));
  EXPECT_TRUE(store_.RemoveConversation("p", 1));
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM QXT_MESSAGE"), 0);
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM QXT_CONVERSATION"), 0);
}

TEST_F(MessageStoreTest, ClosedStoreAnswersWithFailureValues) {
  LogCapture log;
  store_.Close();
  Message m;
  EXPECT_EQ(store_.SaveMessage(Received("p", 1)), 0);
  EXPECT_FALSE(store_.GetMessage(1, &m));
  EXPECT_TRUE(store_.GetConversationList({}).empty());
  EXPECT_FALSE(store_.SetSyncTime(5));
  EXPECT_FALSE(store_.SetDraft("p", 1, "x"));
  EXPECT_EQ(store_.GetUnreadCount("p", 1), 0);
  EXPECT_TRUE(log.Contains("P-more-C;;;prepare_db;;;-1;;;db not open"));
}

TEST_F(MessageStoreTest, BatchAndRealtimeSavesFromTwoThreads) {
  constexpr int kEach = 200;
  std::thread batch([&] {
    ASSERT_TRUE(store_.BeginTransaction());
    for (int i = 0; i < kEach; ++i) {
      store_.SaveMessage(Received("batch", 1000 + i, "B" + std::to_string(i)));
    }
    store_.SetSyncTime(1000 + kEach - 1);
    EXPECT_TRUE(store_.CommitTransaction());
  });
  std::thread realtime([&] {
    for (int i = 0; i < kEach; ++i) {
      store_.SaveMessage(Received("rt", 1000 + i, "R" + std::to_string(i)));
      if (i % 50 == 0) store_.DeleteMessages({999999});  // takes the transaction flag
    }
  });
  batch.join();
  realtime.join();
  EXPECT_EQ(ConvInt("unread_count", "batch"), kEach);
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM QXT_MESSAGE WHERE target_id='batch'"), kEach);
  EXPECT_EQ(ConvInt("unread_count", "rt"),
            raw().Int("SELECT COUNT(*) FROM QXT_MESSAGE WHERE target_id='rt'"));
}

// A save from another thread while a batch is open is not part of that
// batch: the batch's rollback does not take the message with it.
TEST_F(MessageStoreTest, ABatchRolledBackKeepsAnotherThreadsSave) {
  ASSERT_TRUE(
      raw().Exec("CREATE TRIGGER boom BEFORE INSERT ON QXT_MESSAGE WHEN NEW.extra_column5='boom' "
                 "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END"));
  ASSERT_TRUE(store_.BeginTransaction());
  ASSERT_GT(store_.SaveMessage(Received("batch", 1000, "B1")), 0);
  auto own = std::async(std::launch::async, [&] { return store_.SaveMessage(Sent("peer", 2000)); });
  // Room for the other save to land inside the batch, were it let in.
  own.wait_for(std::chrono::milliseconds(200));
  EXPECT_EQ(store_.SaveMessage(Received("batch", 1001, "boom")), -1);
  EXPECT_FALSE(store_.CommitTransaction());
  const int64_t id = own.get();
  ASSERT_GT(id, 0);
  EXPECT_EQ(MsgInt("COUNT(*)", id), 1) << "the other thread's message went with the batch";
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM QXT_MESSAGE WHERE target_id='batch'"), 0);
  EXPECT_EQ(ConvInt("latest_msgid", "peer"), id);
}

TEST_F(MessageStoreTest, ReopenForAnotherUser) {
  store_.SaveMessage(Received("p", 1000));
  ASSERT_TRUE(store_.Open(tmp_.folder(), testing::kAppKey, "someone"));
  EXPECT_EQ(store_.CurrentUserId(), "someone");
  EXPECT_TRUE(store_.GetConversationList({}).empty());
  ASSERT_TRUE(store_.Open(tmp_.folder(), testing::kAppKey, testing::kUser));
  EXPECT_EQ(store_.GetConversationList({}).size(), 1u);
}

}  // namespace
}  // namespace VeskIM
