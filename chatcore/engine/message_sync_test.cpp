/*
 * Drives the sync engine over a recorded connection and checks what it asks for, stores and
 * delivers. A test starts a pull or pushes a packet, answers the recorded command through sender_,
 * then looks at the requests in sender_, the deliveries in listener_ and the rows and marks in
 * store_. Answers are given by hand, so a pull stays out until the test finishes it, which is how
 * queued notifications and pending rooms are set up. Cases in a table share one store and one
 * sender, so marks and counts carry over and their order can matter.
 */
#include "chatcore/engine/message_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "chatcore/engine/engine_constants.h"
#include "chatcore/engine/testing/engine_fixture.h"
#include "chatcore/protocol/connection_config.h"
#include "chatcore/protocol/result_codes.h"

namespace VeskCloud {
namespace {

using testing::Build;
using testing::Down;
using testing::EngineFixture;
using testing::Incoming;
using testing::Outgoing;
using testing::Page;
using testing::Parse;

// Both flags together give a message a row in the store and a place in its conversation's unread
// count, so tests can check either one.
constexpr int64_t kStoreAndCount = kMsgStored | kMsgCounted;

class MessageSyncTest : public EngineFixture {
 protected:
  // The room field is left out altogether when `room` is empty, so a private notification carries
  // no chrmId rather than an empty one.
  std::string Notify(int32_t type, int64_t time, const std::string& room = "") {
    std::vector<PayloadField> f = {{"type", int64_t{type}}, {"time", time}};
    if (!room.empty()) f.push_back({"chrmId", room});
    return Build("NotifyMsg", f);
  }
  // A running total since the test began, answered or not. Tests with several cases therefore take
  // a reading first and compare the difference.
  size_t Pulls() const { return sender_.CountTopic("pullMsg"); }
};

// A last argument of 0 to Page means more pages remain. That must set has_more on all three
// deliveries, keep the sync incomplete and send the next request from within the answer's
// handling.
TEST_F(MessageSyncTest, PageWithMoreDeliversCountdownAndPullsAgainAtOnce) {
  types_.RegisterUnreadBearing("QX:TxtMsg");
  sync_.StartSync(1);
  ASSERT_EQ(Pulls(), 1u);
  auto req = Parse("SyncRequestMsg", sender_.last().payload);
  EXPECT_EQ(IntField(*req, "isPull"), 1);
  // Nothing has been stored yet, so the first request starts from mark 0.
  EXPECT_EQ(IntField(*req, "syncTime"), 0);

  Down other = Incoming("bob", 1003, "u3", kStoreAndCount);
  other.object_name = "QX:Other";
  sender_.FinishLast(0, "",
                     Page({Incoming("bob", 1001, "u1", kStoreAndCount),
                           Incoming("bob", 1002, "u2", kStoreAndCount), other},
                          2000, 0));
  const auto got = listener_.items();
  ASSERT_EQ(got.size(), 3u);
  // `left` is the number of messages of this page still to be delivered, so three messages count
  // down 2, 1, 0.
  const int left[] = {2, 1, 0};
  // `left_counted` looks at the later messages alone: after u1 there is u2, which counts, and u3,
  // which does not, giving 1; after u2 there is just u3, giving 0.
  const int counted[] = {1, 0, 0};  // only QX:TxtMsg is unread-bearing
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].left, left[i]);
    EXPECT_TRUE(got[i].has_more);
    EXPECT_EQ(got[i].left_counted, counted[i]);
    EXPECT_GT(got[i].message.id, 0);
  }
  // The stored unread count follows the message's counted flag and not the registered type, so the
  // QX:Other message is included here although left_counted passed over it.
  EXPECT_EQ(store_.GetUnreadCount("bob", 1), 3);
  // The mark is the time of the last received entry, 1003, and not the answer's own time of 2000.
  // With 2000 the next pull would skip whatever the server still holds between the two.
  EXPECT_EQ(store_.GetSyncMarks().sync_time, 1003);
  EXPECT_FALSE(sync_.sync_complete());
  // The next page is asked for at once, from the raised mark.
  ASSERT_EQ(Pulls(), 2u);
  EXPECT_EQ(IntField(*Parse("SyncRequestMsg", sender_.last().payload), "syncTime"), 1003);
  // The pull flag given to StartSync applies to the first request; the follow-up page goes out
  // with 0.
  EXPECT_EQ(IntField(*Parse("SyncRequestMsg", sender_.last().payload), "isPull"), 0);
}

// With no entry to justify it, the answer's time of 9999 must not become the mark: the stored 500
// stays, or messages sent between the two would not be asked for again.
TEST_F(MessageSyncTest, EmptyFinalPageChangesNoMarkAndCompletesSync) {
  ASSERT_TRUE(store_.SetSyncTime(500));
  sync_.StartSync(1);
  sender_.FinishLast(0, "", Page({}, 9999, kNothingRemains));
  EXPECT_EQ(store_.GetSyncMarks().sync_time, 500);
  EXPECT_EQ(store_.GetSyncMarks().send_time, 0);
  EXPECT_TRUE(listener_.items().empty());
  EXPECT_TRUE(sync_.sync_complete());
  EXPECT_FALSE(sync_.sync_in_progress());
  EXPECT_EQ(Pulls(), 1u);
}

TEST_F(MessageSyncTest, PageMarksFollowTheLastOfEachDirectionOrTheAnswerTime) {
  const struct {
    std::vector<Down> page;
    int64_t answer_time;
    // The marks expected after the case, given what the earlier cases left in the same store.
    int64_t sync, send;
  } cases[] = {
      {{Incoming("bob", 100, "a1", kStoreAndCount), Incoming("bob", 90, "a0", kStoreAndCount),
        Outgoing(testing::kMe, 150, "a2", kMsgStored)},
       700,
       90,
       150},
      // Entries without times: the answer's time becomes the sync mark.
      {{Incoming("bob", 0, "b1", kStoreAndCount)}, 700, 700, 150},
      // Marks never go back.
      {{Incoming("bob", 50, "c1", kStoreAndCount), Outgoing(testing::kMe, 60, "c2", kMsgStored)},
       10,
       700,
       150},
  };
  for (const auto& c : cases) {
    sync_.StartSync(true, 0);
    sender_.FinishLast(0, "", Page(c.page, c.answer_time, kNothingRemains));
    EXPECT_EQ(store_.GetSyncMarks().sync_time, c.sync);
    EXPECT_EQ(store_.GetSyncMarks().send_time, c.send);
  }
}

// The comparison is strict: with the mark at 5000, a notification for 5000 announces nothing new
// and just 5001 starts a pull.
TEST_F(MessageSyncTest, NotificationsStartSyncOnlyWhenNewerThanTheMark) {
  ASSERT_TRUE(store_.SetSyncTime(5000));
  const struct {
    int64_t time;
    size_t pulls;
  } cases[] = {{4000, 0}, {5000, 0}, {5001, 1}};
  for (const auto& c : cases) {
    const size_t before = Pulls();
    Push("s_ntf", "", Notify(kNotifyPrivate, c.time));
    EXPECT_EQ(Pulls() - before, c.pulls) << c.time;
    // Ends the pull, since a notification arriving while one is out is queued instead of starting
    // another.
    if (c.pulls) sender_.FinishLast(0, "", Page({}, 0, 1));
  }
}

TEST_F(MessageSyncTest, NotificationsDuringASyncGiveAtMostOneMoreSync) {
  const struct {
    // Times are relative to `base`. In the first case the page raises the mark to 2000 and 4000
    // lies beyond it, so one pull follows. In the second the mark reaches 12000, past both 11500
    // and 11800, so none does.
    int64_t first, second;
    int64_t page_time;  // the page's newest message
    size_t extra;
  } cases[] = {
      {3000, 4000, 2000, 1},  // beyond the raised mark: one more, not two
      {1500, 1800, 2000, 0},  // the page already reached them
  };
  // Shifted by 10000 per case because marks never go back: unshifted, the second case's 1500 would
  // lie below the 2000 left by the first and be ignored at once, never reaching the queue.
  int64_t base = 0;
  for (const auto& c : cases) {
    sync_.StartSync(true, 0);
    const size_t before = Pulls();
    Push("s_ntf", "", Notify(kNotifyPrivate, base + c.first));
    Push("s_ntf", "", Notify(kNotifyPrivate, base + c.second));
    EXPECT_EQ(Pulls(), before);  // queued while the sync runs
    sender_.FinishLast(
        0, "",
        Page({Incoming("bob", base + c.page_time, "n" + std::to_string(base), kStoreAndCount)}, 0,
             kNothingRemains));
    EXPECT_EQ(Pulls() - before, c.extra);
    // The extra pull brings nothing, so the mark is still 2000 and below the notified 4000. It
    // must not cause yet another pull, or an empty answer would set off an endless round of
    // requests.
    if (c.extra) sender_.FinishLast(0, "", Page({}, 0, kNothingRemains));
    EXPECT_EQ(Pulls() - before, c.extra);
    base += 10000;
  }
}

// Both pushes carry identical bytes and so the same uid, which is kept in extra_column5. The
// repeat must leave the unread count alone as well as the row count.
TEST_F(MessageSyncTest, PushedDuplicateIsNeitherStoredNorDelivered) {
  CompleteInitialSync();
  const std::string msg = testing::DownBytes(Incoming("bob", now_ - 10, "dup-1", kStoreAndCount));
  Push("s_msg", "", msg);
  Push("s_msg", "", msg);
  ASSERT_EQ(listener_.items().size(), 1u);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM QXT_MESSAGE WHERE extra_column5='dup-1'"), 1);
  EXPECT_EQ(store_.GetUnreadCount("bob", 1), 1);
}

TEST_F(MessageSyncTest, PushesOfOneReadCommitTogetherAndAreDeliveredInOrderAfterTheCommit) {
  CompleteInitialSync();
  constexpr int64_t kRealtime = kMsgRealtime | kStoreAndCount;
  auto push = [&](const char* uid, int64_t time) {
    Push("s_msg", "", testing::DownBytes(Incoming("bob", time, uid, kRealtime)));
  };
  auto uids = [&] {
    std::vector<std::string> out;
    for (const auto& d : listener_.items()) out.push_back(d.message.uid);
    return out;
  };
  // From here until OnReadEnd the pushes count as one read and share a transaction.
  sync_.OnReadBegin();
  push("r1", 100);
  push("r2", 200);
  push("r3", 300);
  // One transaction, still open: another connection sees none of them.
  EXPECT_TRUE(listener_.items().empty());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM QXT_MESSAGE"), 0);
  // Another kind of packet of the same read comes after them, committed and
  // delivered.
  Push("s_stat", "", Build("UserInfo", {{"userId", "bob"}, {"userName", "online"}}));
  EXPECT_EQ(uids(), (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM QXT_MESSAGE"), 3);
  push("r4", 400);
  // r4 opened a second transaction within the same read after the status packet closed the first,
  // so it too waits for OnReadEnd.
  EXPECT_EQ(listener_.items().size(), 3u);
  sync_.OnReadEnd();
  EXPECT_EQ(uids(), (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM QXT_MESSAGE"), 4);
  // The mark moved with the messages, to the time of the newest push committed so far.
  EXPECT_EQ(store_.GetSyncMarks().sync_time, 400);
  // Outside a read a push is delivered at once.
  push("r5", 500);
  EXPECT_EQ(listener_.items().size(), 5u);
}

// Offline means sent strictly before the connect time: with 5000, a message of 4999 is offline and
// one of exactly 5000 is not.
TEST_F(MessageSyncTest, OfflineFlagForMessagesSentBeforeTheConnect) {
  client_.SetConnectTime(5000);
  sync_.StartSync(1);
  sender_.FinishLast(0, "",
                     Page({Incoming("bob", 4999, "o1", kStoreAndCount),
                           Incoming("bob", 5000, "o2", kStoreAndCount),
                           Incoming("bob", 5001, "o3", kStoreAndCount)},
                          0, kNothingRemains));
  const auto got = listener_.items();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].offline);
  EXPECT_FALSE(got[1].offline);
  EXPECT_FALSE(got[2].offline);
  // has_more speaks of further pages, not of this one: it is false here even though two more
  // messages follow the first in the page.
  EXPECT_FALSE(got[0].has_more);
}

TEST_F(MessageSyncTest, ChatroomNotificationPullsUnlessQuitOrOld) {
  const struct {
    const char* room;
    bool quit;
    int64_t ntf;
    // r1 was never joined or pulled and still gets a pull; r2 was marked quit, and that alone
    // holds its pull back.
    size_t pulls;
  } cases[] = {{"r1", false, 100, 1}, {"r2", true, 100, 0}};
  for (const auto& c : cases) {
    if (c.quit) sync_.MarkChatroomQuit(c.room);
    const size_t before = sender_.CountTopic("chrmPull");
    Push("s_ntf", "", Notify(2, c.ntf, c.room));
    EXPECT_EQ(sender_.CountTopic("chrmPull") - before, c.pulls) << c.room;
  }
  // An answer raises the room's pull time: an older notification is ignored
  // and a newer one while nothing is pending pulls from that time.
  sender_.FinishLast(0, "", Page({}, 500, 1));
  EXPECT_EQ(sync_.ChatroomLastPull("r1"), 500);
  Push("s_ntf", "", Notify(2, 400, "r1"));
  EXPECT_EQ(sender_.CountTopic("chrmPull"), 1u);
  Push("s_ntf", "", Notify(2, 600, "r1"));
  ASSERT_EQ(sender_.CountTopic("chrmPull"), 2u);
  // Pulled from the room's last pull time, 500, and not from the notified 600, which would skip
  // the messages between them.
  EXPECT_EQ(IntField(*Parse("ChrmPullMsg", sender_.last().payload), "syncTime"), 500);
}

// An echo of a message sent by the same user elsewhere arrives without its final time and uid. It
// is stored at once but held in the own-echo table under its message id, and the listener hears of
// it when the acknowledgement with the same id, 42, supplies both.
TEST_F(MessageSyncTest, OwnMessageFromAnotherSessionWaitsForItsAck) {
  CompleteInitialSync();
  const std::string up = Build("UpStreamMessage", {{"sessionId", int64_t{kRegisteredStored}},
                                                   {"classname", "QX:TxtMsg"},
                                                   {"content", "{\"content\":\"mine\"}"}});
  AckRecord pending;
  pending.message_id = 42;
  pending.dup = true;
  Push("pgMsgP", "group1", up, pending);
  EXPECT_TRUE(listener_.items().empty());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM QXT_MESSAGE WHERE target_id='group1'"), 1);

  AckRecord ack;
  ack.message_id = 42;
  ack.seconds = 1700000200;
  ack.millis = 7;
  ack.message_uid = "own-uid";
  // An acknowledgement has no topic or payload of its own; the message id is what ties it to the
  // waiting echo.
  Push("", "", "", ack);
  const auto got = listener_.items();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message.type, VeskIM::kConversationGroup);
  // Seconds and milliseconds are joined into one time: 1700000200 * 1000 + 7 = 1700000200007.
  EXPECT_EQ(got[0].message.sent_time, 1700000200007);
  EXPECT_EQ(got[0].message.uid, "own-uid");
  EXPECT_TRUE(got[0].message.sent_by_me);
  // The acknowledgement completes the row written earlier instead of adding a second one, and its
  // time also becomes the send mark.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM QXT_MESSAGE WHERE target_id='group1'"), 1);
  EXPECT_EQ(QueryInt("SELECT send_time FROM QXT_MESSAGE WHERE extra_column5='own-uid'"),
            1700000200007);
  EXPECT_EQ(store_.GetSyncMarks().send_time, 1700000200007);
  // A repeated acknowledgement finds nothing waiting.
  Push("", "", "", ack);
  EXPECT_EQ(listener_.items().size(), 1u);
}

// The payload is the same in each case, so the type can come from the topic alone. These echoes
// are not to be stored and carry no pending acknowledgement, so each is delivered within its Push.
TEST_F(MessageSyncTest, OwnMessageTopicGivesTheConversationType) {
  CompleteInitialSync();
  const struct {
    const char* topic;
    int32_t type;
  } cases[] = {{"ppMsgP", 1}, {"pdMsgP", 2},  {"pgMsgS", 3},  {"chatMsg", 4},
               {"pcMsgP", 5}, {"pmcMsgN", 7}, {"pmpMsgN", 8}, {"prMsgP", 1}};
  const std::string up =
      Build("UpStreamMessage",
            {{"sessionId", int64_t{0}}, {"classname", "QX:Status"}, {"content", "{}"}});
  for (const auto& c : cases) {
    Push(c.topic, "t", up);
    ASSERT_FALSE(listener_.items().empty());
    EXPECT_EQ(listener_.items().back().message.type, c.type) << c.topic;
    EXPECT_EQ(listener_.items().back().message.id, 0) << c.topic;  // not stored
  }
}

TEST_F(MessageSyncTest, LostSyncAnswerIsPulledAgainByThePeriodicWork) {
  SetConnectionTimeScaleForTest(0.001);  // 180 s -> 180 ms, tick 1 s -> 1 ms
  // Without these overrides the engine reads the real clocks, which the periodic thread needs in
  // order to see time pass by itself.
  ctx_.now_ms = nullptr;                 // the real clocks, scaled intervals
  ctx_.steady_ms = nullptr;
  client_.SetConnected(true);
  sync_.StartSync(1);
  sender_.FinishLast(rc::kResponseTimeout, "");  // the pullMsg answer is lost
  // A failed answer must end the pull, or the engine would go on waiting for it and hold back
  // later ones.
  EXPECT_FALSE(sync_.sync_in_progress());
  sync_.StartPeriodic();
  // Bounds the wait, so that a pull that never comes fails the assertion below instead of hanging
  // the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Pulls() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  sync_.StopPeriodic();
  // Put back before the assertion, because ASSERT_GE leaves the test at once when it fails and the
  // shortened intervals would then carry over into later tests.
  SetConnectionTimeScaleForTest(1.0);
  ASSERT_GE(Pulls(), 2u);
  sender_.Finish(1, 0, "", Page({Incoming("bob", 42, "late", kStoreAndCount)}, 0, 1));
  EXPECT_EQ(listener_.items().size(), 1u);
  EXPECT_TRUE(sync_.sync_complete());
}

TEST_F(MessageSyncTest, StuckChatroomPullIsRetriedAfterSixSeconds) {
  client_.SetConnected(true);
  client_.SetLastSync(now_);  // no resync due
  sync_.PullChatroom("room", 0, false);
  ASSERT_EQ(sender_.CountTopic("chrmPull"), 1u);
  // A notification while the pull is pending is queued, not pulled.
  Push("s_ntf", "", Notify(2, 900, "room"));
  EXPECT_EQ(sender_.CountTopic("chrmPull"), 1u);
  const struct {
    int64_t advance_ms;
    size_t pulls;
  } steps[] = {{kChatroomRetryAfterMs, 1}, {1, 2}};
  for (const auto& s : steps) {
    Advance(s.advance_ms);
    client_.SetLastSync(now_);
    sync_.Tick();
    EXPECT_EQ(sender_.CountTopic("chrmPull"), s.pulls) << s.advance_ms;
  }
  // Retried from the oldest queued time, as nothing of the room is stored.
  EXPECT_EQ(IntField(*Parse("ChrmPullMsg", sender_.last().payload), "syncTime"), 900);
}

TEST_F(MessageSyncTest, ResyncIsDueOnlyAfterThreeMinutesWithoutARequest) {
  client_.SetConnected(true);
  sync_.StartSync(1);
  sender_.FinishLast(0, "", Page({}, 0, kNothingRemains));
  const struct {
    int64_t advance_ms;
    size_t pulls;
  } steps[] = {{kResyncAfterMs, 1}, {1, 2}};
  for (const auto& s : steps) {
    Advance(s.advance_ms);
    sync_.Tick();
    EXPECT_EQ(Pulls(), s.pulls) << s.advance_ms;
  }
  client_.SetConnected(false);
  Advance(2 * kResyncAfterMs);
  sync_.Tick();
  EXPECT_EQ(Pulls(), 2u);  // nothing while disconnected
}

TEST_F(MessageSyncTest, SettingsPushPullsNewerSettingsIntoTheStore) {
  ASSERT_TRUE(store_.SetSettingVersion(5));
  const struct {
    int64_t pushed;
    size_t pulls;
  } cases[] = {{5, 0}, {4, 0}, {9, 1}};
  for (const auto& c : cases) {
    Push("s_us", "", Build("SyncRequestMsg", {{"syncTime", c.pushed}, {"ispolling", int64_t{0}}}));
    EXPECT_EQ(sender_.CountTopic("pullUS"), c.pulls) << c.pushed;
  }
  // The request names the stored version, 5, not the pushed 9, so the server can send everything
  // changed in between.
  EXPECT_EQ(IntField(*Parse("SyncRequestMsg", sender_.last().payload), "syncTime"), 5);
  // Settings arrive in the same page form as messages, with the object name as the setting's key
  // and the first argument as the target it applies to.
  Down setting = Incoming("alice", 9, "", 0);
  setting.object_name = "top";
  setting.content = "1";
  sender_.FinishLast(0, "", Page({setting}, 9, kNothingRemains));
  EXPECT_EQ(store_.GetSettingVersion(), 9);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM QXT_SETTING WHERE target_id='alice' AND key='top'"), 1);
}

TEST_F(MessageSyncTest, StatusPushReachesTheStatusListener) {
  std::vector<std::pair<std::string, std::string>> seen;
  sync_.SetStatusListener(
      [&](const std::string& text, const std::string& user) { seen.emplace_back(text, user); });
  // The status text travels in userName. The listener receives the text first and the user id
  // second, the reverse of the order in this payload.
  Push("s_stat", "", Build("UserInfo", {{"userId", "bob"}, {"userName", "online"}}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"online", "bob"}));
}

// Without a listener of their own these messages fall back to the ordinary one. Once it is set
// they go there alone, so the ordinary listener's count stays at 1.
TEST_F(MessageSyncTest, PrivateRoomMessagesGoToTheirOwnListenerWhenSet) {
  CompleteInitialSync();
  testing::RecordingListener rooms;
  Down d = Incoming("bob", 10, "pr-1", 0);
  d.type = kConversationPrivateRoom;
  Push("s_msg", "", testing::DownBytes(d));
  EXPECT_EQ(listener_.items().size(), 1u);
  sync_.SetPrivateRoomListener(&rooms);
  // A new uid, so that the second push cannot pass for a repeat of the first.
  d.uid = "pr-2";
  Push("s_msg", "", testing::DownBytes(d));
  EXPECT_EQ(listener_.items().size(), 1u);
  EXPECT_EQ(rooms.items().size(), 1u);
}

TEST_F(MessageSyncTest, ChatroomFinishPullsAgainUntilTheNewestQueuedTimeIsReached) {
  sync_.PullChatroom("room", 0, false);
  for (int64_t t : {900, 1200}) Push("s_ntf", "", Notify(2, t, "room"));
  ASSERT_EQ(sender_.CountTopic("chrmPull"), 1u);
  // The answer stops short of the newest queued time: pulled again from it.
  sender_.FinishLast(0, "", Page({}, 1000, 0));
  ASSERT_EQ(sender_.CountTopic("chrmPull"), 2u);
  EXPECT_EQ(IntField(*Parse("ChrmPullMsg", sender_.last().payload), "syncTime"), 1000);
  // This one reaches it: the queue is dropped and nothing more is pulled.
  sender_.FinishLast(0, "", Page({}, 1300, 0));
  // The page's last argument is 0 here as well, yet no pull follows: for chatrooms the queued
  // times decide, and 1300 is past the newest of them, 1200.
  EXPECT_EQ(sender_.CountTopic("chrmPull"), 2u);
  sync_.PullChatroom("room", 1300, false);
  // With nothing queued, a later pull ends after its single answer, which makes three in all.
  sender_.FinishLast(0, "", Page({}, 1400, 0));
  EXPECT_EQ(sender_.CountTopic("chrmPull"), 3u);
}

// Unlike an ordinary echo, a recall is delivered without waiting for its acknowledgement. The echo
// stays in the table marked as delivered, so the acknowledgement fills in the row's uid and time
// but must not deliver it again.
TEST_F(MessageSyncTest, RecallEchoIsDeliveredAtOnceAndStoredOnceWithItsAckedUid) {
  CompleteInitialSync();
  const std::string up = Build("UpStreamMessage", {{"sessionId", int64_t{kRegisteredStored}},
                                                   {"classname", "QX:RcCmd"},
                                                   {"content", "{\"messageUId\":\"m1\"}"}});
  AckRecord pending;
  pending.message_id = 7;
  pending.dup = true;
  Push("recallMsg", "bob", up, pending);
  ASSERT_EQ(listener_.items().size(), 1u);
  AckRecord ack;
  ack.message_id = 7;
  ack.seconds = 1700000400;
  ack.millis = 5;
  ack.message_uid = "rc-uid";
  Push("", "", "", ack);
  EXPECT_EQ(listener_.items().size(), 1u);
  EXPECT_EQ(QueryInt("SELECT send_time FROM QXT_MESSAGE WHERE extra_column5='rc-uid'"),
            1700000400005);
  // The next pull finds it stored.
  sync_.StartSync(true, 0);
  // The server's copy of the same recall, with the uid the acknowledgement wrote to the row. Had
  // that uid not been stored, the pull would take this for a new message.
  Down again = Outgoing(testing::kMe, 1700000400005, "rc-uid", kMsgStored);
  again.object_name = "QX:RcCmd";
  sender_.FinishLast(0, "", Page({again}, 0, kNothingRemains));
  EXPECT_EQ(listener_.items().size(), 1u);
  // Counted by class and not by uid, so a second row left with a missing or different uid would
  // show up too.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM QXT_MESSAGE WHERE clazz_name='QX:RcCmd'"), 1);
}

}  // namespace
}  // namespace VeskCloud
