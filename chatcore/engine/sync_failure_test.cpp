// The failure paths of sync and delivery: lost pulls, rows and commits the
// store refuses (made to fail by a trigger a second connection installs, as
// a broken row would, or by a disk that fills up), hostile answers and clock
// jumps.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "chatcore/engine/engine_constants.h"
#include "chatcore/engine/message_commands.h"
#include "chatcore/engine/message_sync.h"
#include "chatcore/engine/query_commands.h"
#include "chatcore/engine/sync_commands.h"
#include "chatcore/engine/testing/engine_fixture.h"
#include "chatcore/protocol/result_codes.h"
#include "chatcore/store/store_log.h"
#include "chatcore/store/testing/full_disk_vfs.h"

namespace VeskCloud {
namespace {

using testing::Build;
using testing::Down;
using testing::EngineFixture;
using testing::Incoming;
using testing::Outgoing;
using testing::Page;
using testing::Parse;

constexpr int64_t kStoreAndCount = kMsgStored | kMsgCounted;
constexpr int64_t kRealtime = kMsgRealtime | kStoreAndCount;

class SyncFailureTest : public EngineFixture {
 protected:
  // Runs `sql` on a connection of its own, as another process would.
  void Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    constexpr char kSep = os::kPathSeparator;
    const std::string path =
        dir_ + testing::kFixtureAppKey + kSep + testing::kMe + kSep + "storage";
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err != nullptr ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  // An insert of the message with this UID fails; with `whole` it takes the
  // open transaction with it (as SQLite does on a full disk).
  void FailInsertOf(const std::string& uid, bool whole) {
    Exec("CREATE TRIGGER \"fail_" + uid +
         "\" BEFORE INSERT ON QXT_MESSAGE WHEN NEW.extra_column5='" + uid +
         "' BEGIN SELECT RAISE(" + (whole ? "ROLLBACK" : "ABORT") + ", 'refused'); END;");
  }
  void DropTrigger(const std::string& uid) { Exec("DROP TRIGGER \"fail_" + uid + "\""); }

  size_t Pulls() const { return sender_.CountTopic("pullMsg"); }
  int64_t PulledFrom() const {
    return IntField(*Parse("SyncRequestMsg", sender_.last().payload), "syncTime");
  }
  int64_t Rows(const std::string& where) {
    return QueryInt("SELECT COUNT(*) FROM QXT_MESSAGE WHERE " + where);
  }
  std::vector<std::string> DeliveredUids() const {
    std::vector<std::string> out;
    for (const auto& d : listener_.items()) out.push_back(d.message.uid);
    return out;
  }
  // Lets the periodic work run once `ms` later on the steady clock.
  void TickAfter(int64_t ms) {
    Advance(ms);
    sync_.Tick();
  }
};

// ---- A lost pull -------------------------------------------------------------

TEST_F(SyncFailureTest, LostPullNeverHoldsBackTheNextSessionsSync) {
  const struct {
    const char* what;
    int code;  // how the pull ends before the reconnect; 0: it never ends
  } cases[] = {
      {"time-out", rc::kResponseTimeout},
      {"link gone", rc::kChannelUnavailable},
      {"answer never comes", 0},
  };
  for (const auto& c : cases) {
    const size_t first = sender_.size();
    sync_.StartSync(1);  // the session's sync, as a connect starts it
    ASSERT_EQ(sender_.size(), first + 1) << c.what;
    if (c.code != 0) sender_.Finish(first, c.code, "");
    // The next connect's sync goes out at once, with isPull 1.
    sync_.StartSync(1);
    ASSERT_EQ(sender_.size(), first + 2) << c.what;
    EXPECT_EQ(sender_.last().topic, "pullMsg");
    EXPECT_EQ(IntField(*Parse("SyncRequestMsg", sender_.last().payload), "isPull"), 1);
    // A late end of the abandoned pull leaves the new one in charge.
    sender_.Finish(first, rc::kResponseTimeout, "");
    EXPECT_TRUE(sync_.sync_in_progress()) << c.what;
    sync_.StartSync(false, 0);
    EXPECT_EQ(sender_.size(), first + 2) << c.what;
    sender_.Finish(first + 1, 0, "", Page({}, 0, kNothingRemains));
    EXPECT_FALSE(sync_.sync_in_progress()) << c.what;
  }
}

TEST_F(SyncFailureTest, FailedPullIsAskedAgainAfterABackOffThatGrows) {
  client_.SetConnected(true);
  sync_.StartSync(1);
  sender_.FinishLast(rc::kResponseTimeout, "");
  EXPECT_FALSE(sync_.sync_in_progress());
  // A notification during the back-off waits for the retry.
  Push("s_ntf", "", Build("NotifyMsg", {{"type", int64_t{kNotifyPrivate}}, {"time", 50}}));
  EXPECT_EQ(Pulls(), 1u);
  TickAfter(kSyncRetryFirstMs - 1);
  EXPECT_EQ(Pulls(), 1u);
  TickAfter(1);
  ASSERT_EQ(Pulls(), 2u);
  // A second failure in a row waits twice as long.
  sender_.FinishLast(rc::kResponseTimeout, "");
  TickAfter(kSyncRetryFirstMs);
  EXPECT_EQ(Pulls(), 2u);
  TickAfter(kSyncRetryFirstMs);
  ASSERT_EQ(Pulls(), 3u);
  sender_.FinishLast(0, "", Page({Incoming("bob", 70, "late", kStoreAndCount)}, 0, 1));
  EXPECT_EQ(DeliveredUids(), std::vector<std::string>{"late"});
  EXPECT_TRUE(sync_.sync_complete());
}

// Links cut during their pulls build a long back-off; the next session's pull
// succeeds. Its back-off is then over: a notification pulls at once instead
// of waiting for the retry the failures had scheduled.
TEST_F(SyncFailureTest, PullAfterFailuresEndsTheirBackOff) {
  constexpr int64_t kReconnectMs = 5000;  // the library's wait before it reconnects
  client_.SetConnected(true);
  // 4 and 6 failures in a row back off 8 s and 32 s, beyond the reconnect.
  for (const int failures : {1, 4, 6}) {
    SCOPED_TRACE(failures);
    for (int i = 0; i < failures; ++i) {
      Advance(kReconnectMs);
      sync_.StartSync(1);  // a new session's sync, its link cut before the answer
      sender_.FinishLast(rc::kChannelUnavailable, "");
    }
    Advance(kReconnectMs);
    sync_.StartSync(1);
    sender_.FinishLast(0, "", Page({}, 0, kNothingRemains));
    ASSERT_FALSE(sync_.sync_in_progress());
    const int64_t time = 1000 * failures;
    const size_t before = Pulls();
    Advance(1);
    Push("s_ntf", "", Build("NotifyMsg", {{"type", int64_t{kNotifyPrivate}}, {"time", time}}));
    ASSERT_EQ(Pulls(), before + 1);
    sender_.FinishLast(0, "",
                       Page({Incoming("bob", time, "n" + std::to_string(failures), kStoreAndCount)},
                            time, kNothingRemains));
    EXPECT_EQ(DeliveredUids().back(), "n" + std::to_string(failures));
    // Nothing more was due: the periodic work pulls nothing.
    TickAfter(kSyncRetryMaxMs);
    EXPECT_EQ(Pulls(), before + 1);
  }
}

// ---- Rows and commits the store refuses ------------------------------------

TEST_F(SyncFailureTest, FailedCommitDeliversNothingKeepsTheMarksAndBacksOff) {
  client_.SetConnected(true);
  ASSERT_TRUE(store_.SetSyncTime(10));
  FailInsertOf("boom", /*whole=*/true);
  sync_.StartSync(1);
  sender_.FinishLast(0, "",
                     Page({Incoming("bob", 100, "a1", kStoreAndCount),
                           Incoming("bob", 200, "boom", kStoreAndCount),
                           Incoming("bob", 300, "a3", kStoreAndCount)},
                          300, 0));
  EXPECT_TRUE(listener_.items().empty());
  EXPECT_EQ(Rows("1"), 0);  // a1 rolled back, a3 never written on its own
  EXPECT_EQ(store_.GetSyncMarks().sync_time, 10);
  EXPECT_EQ(store_.GetUnreadCount("bob", 1), 0);
  // No re-pull of the same page in a loop: the next one waits.
  EXPECT_EQ(Pulls(), 1u);
  EXPECT_FALSE(sync_.sync_in_progress());
  DropTrigger("boom");
  TickAfter(kSyncRetryFirstMs);
  ASSERT_EQ(Pulls(), 2u);
  EXPECT_EQ(PulledFrom(), 10);
}

// The store's log lines while alive.
class StoreLines {
 public:
  StoreLines() { VeskIM::SetStoreLogSink(&StoreLines::Sink, this); }
  ~StoreLines() { VeskIM::SetStoreLogSink(nullptr, nullptr); }
  size_t CountContaining(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  static void Sink(const char* line, void* self) {
    auto* me = static_cast<StoreLines*>(self);
    std::lock_guard<std::mutex> lock(me->mu_);
    me->lines_.push_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(SyncFailureTest, DiskFullDuringABatchRollsItBackAndTheNextPullBringsItOnce) {
  VeskIM::testing::FullDiskVfs disk;
  ASSERT_TRUE(disk.installed());
  store_.Close();  // reopened on the wrapping file system
  ASSERT_TRUE(store_.Open(dir_, testing::kFixtureAppKey, testing::kMe));
  StoreLines log;
  client_.SetConnected(true);
  constexpr int kPerPage = 3;
  int64_t time = 1000;
  auto next_page = [&](const std::string& tag) {
    std::vector<Down> list;
    for (int i = 0; i < kPerPage; ++i)
      list.push_back(Incoming("bob", ++time, tag + "-" + std::to_string(i), kStoreAndCount));
    return std::make_pair(Page(list, time, kNothingRemains), time);
  };
  // Two pages saved whole, the second to learn how many writes a batch
  // makes once the files exist.
  int64_t batch_writes = 0;
  for (const char* tag : {"first", "second"}) {
    sync_.StartSync(1);
    const int64_t before = disk.writes();
    sender_.FinishLast(0, "", next_page(tag).first);
    batch_writes = disk.writes() - before;
  }
  ASSERT_EQ(listener_.items().size(), static_cast<size_t>(2 * kPerPage));
  ASSERT_GT(batch_writes, 2);

  size_t delivered = listener_.items().size();
  int32_t unread = store_.GetUnreadCount("bob", 1);
  // The disk fills at the batch's first write, in its middle and at its last.
  for (int64_t allowed : {int64_t{0}, batch_writes / 2, batch_writes - 1}) {
    SCOPED_TRACE("writes allowed: " + std::to_string(allowed) + " of " +
                 std::to_string(batch_writes));
    const auto [page, last_time] = next_page("w" + std::to_string(allowed));
    const int64_t mark = store_.GetSyncMarks().sync_time;
    const int64_t refused = disk.refused();
    const size_t full_lines = log.CountContaining(";;;13;;;");
    const size_t pulls = Pulls();

    disk.FailWritesAfter(allowed);
    sync_.StartSync(1);
    ASSERT_EQ(Pulls(), pulls + 1);
    sender_.FinishLast(0, "", page);
    ASSERT_GT(disk.refused(), refused) << "the batch made no more than " << allowed << " writes";
    EXPECT_EQ(listener_.items().size(), delivered);
    EXPECT_EQ(store_.GetSyncMarks().sync_time, mark);
    EXPECT_EQ(store_.GetUnreadCount("bob", 1), unread);
    EXPECT_GT(log.CountContaining(";;;13;;;"), full_lines) << "SQLITE_FULL not in the log";
    EXPECT_EQ(Pulls(), pulls + 1);  // no re-pull in a loop while the disk is full

    disk.Heal();
    TickAfter(kSyncRetryMaxMs);
    ASSERT_EQ(Pulls(), pulls + 2);
    EXPECT_EQ(PulledFrom(), mark);
    sender_.FinishLast(0, "", page);
    ASSERT_EQ(listener_.items().size(), delivered + kPerPage);
    EXPECT_EQ(store_.GetSyncMarks().sync_time, last_time);
    EXPECT_EQ(store_.GetUnreadCount("bob", 1), unread + kPerPage);
    delivered = listener_.items().size();
    unread = store_.GetUnreadCount("bob", 1);
  }
  // Each message stored and delivered once.
  std::set<std::string> uids;
  for (const auto& d : listener_.items()) uids.insert(d.message.uid);
  EXPECT_EQ(uids.size(), listener_.items().size());
  EXPECT_EQ(Rows("1"), static_cast<int64_t>(listener_.items().size()));
  EXPECT_EQ(QueryInt("SELECT COUNT(DISTINCT extra_column5) FROM QXT_MESSAGE"), Rows("1"));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"),
            1);
  store_.Close();  // before the file system it uses goes away
}

TEST_F(SyncFailureTest, MarkOfAPageStopsBeforeItsFirstUnsavedEntry) {
  client_.SetConnected(true);
  FailInsertOf("bad", /*whole=*/false);
  sync_.StartSync(1);
  sender_.FinishLast(
      0, "",
      Page({Incoming("bob", 100, "r1", kStoreAndCount), Incoming("bob", 200, "bad", kStoreAndCount),
            Incoming("bob", 300, "r3", kStoreAndCount)},
           300, kNothingRemains));
  EXPECT_EQ(DeliveredUids(), (std::vector<std::string>{"r1", "r3"}));
  EXPECT_EQ(store_.GetSyncMarks().sync_time, 100);
  // Not complete: realtime messages must not move the mark past "bad".
  EXPECT_FALSE(sync_.sync_complete());
  EXPECT_EQ(Pulls(), 1u);
  DropTrigger("bad");
  TickAfter(kSyncRetryFirstMs);
  ASSERT_EQ(Pulls(), 2u);
  EXPECT_EQ(PulledFrom(), 100);
  sender_.FinishLast(0, "",
                     Page({Incoming("bob", 200, "bad", kStoreAndCount),
                           Incoming("bob", 300, "r3", kStoreAndCount)},
                          300, kNothingRemains));
  EXPECT_EQ(DeliveredUids(), (std::vector<std::string>{"r1", "r3", "bad"}));
  EXPECT_EQ(store_.GetSyncMarks().sync_time, 300);
  EXPECT_EQ(Rows("1"), 3);
  EXPECT_EQ(store_.GetUnreadCount("bob", 1), 3);
  EXPECT_TRUE(sync_.sync_complete());
}

TEST_F(SyncFailureTest, UnsavedRealtimePushMovesNoMarkAndIsPulledAgain) {
  client_.SetConnected(true);
  CompleteInitialSync();
  FailInsertOf("rt-bad", /*whole=*/false);
  Push("s_msg", "", testing::DownBytes(Incoming("bob", 500, "rt-bad", kRealtime)));
  EXPECT_TRUE(listener_.items().empty());
  EXPECT_EQ(store_.GetSyncMarks().sync_time, 0);
  // A later realtime message is stored and delivered but moves no mark past
  // the one missing.
  Push("s_msg", "", testing::DownBytes(Incoming("bob", 600, "rt-ok", kRealtime)));
  EXPECT_EQ(DeliveredUids(), std::vector<std::string>{"rt-ok"});
  EXPECT_EQ(store_.GetSyncMarks().sync_time, 0);
  DropTrigger("rt-bad");
  TickAfter(kSyncRetryFirstMs);
  ASSERT_EQ(Pulls(), 2u);
  sender_.FinishLast(0, "",
                     Page({Incoming("bob", 500, "rt-bad", kStoreAndCount),
                           Incoming("bob", 600, "rt-ok", kStoreAndCount)},
                          600, kNothingRemains));
  EXPECT_EQ(DeliveredUids(), (std::vector<std::string>{"rt-ok", "rt-bad"}));
  EXPECT_EQ(store_.GetSyncMarks().sync_time, 600);
}

TEST_F(SyncFailureTest, ARollbackInsideAReadDeliversNothingItUndidAndThePullBringsEachOnce) {
  client_.SetConnected(true);
  CompleteInitialSync();
  FailInsertOf("rt-bad", /*whole=*/true);
  sync_.OnReadBegin();
  Push("s_msg", "", testing::DownBytes(Incoming("bob", 500, "rt-1", kRealtime)));
  Push("s_msg", "", testing::DownBytes(Incoming("bob", 600, "rt-bad", kRealtime)));
  Push("s_msg", "", testing::DownBytes(Incoming("bob", 700, "rt-2", kRealtime)));
  sync_.OnReadEnd();
  // rt-1 went with the rolled-back transaction; rt-2 came after it, in a
  // fresh one.
  EXPECT_EQ(DeliveredUids(), std::vector<std::string>{"rt-2"});
  EXPECT_EQ(Rows("extra_column5='rt-1'"), 0);
  EXPECT_EQ(store_.GetSyncMarks().sync_time, 0);
  DropTrigger("rt-bad");
  TickAfter(kSyncRetryFirstMs);
  ASSERT_EQ(Pulls(), 2u);
  EXPECT_EQ(PulledFrom(), 0);
  sender_.FinishLast(0, "",
                     Page({Incoming("bob", 500, "rt-1", kStoreAndCount),
                           Incoming("bob", 600, "rt-bad", kStoreAndCount),
                           Incoming("bob", 700, "rt-2", kStoreAndCount)},
                          700, kNothingRemains));
  EXPECT_EQ(DeliveredUids(), (std::vector<std::string>{"rt-2", "rt-1", "rt-bad"}));
  EXPECT_EQ(Rows("1"), 3);
  EXPECT_EQ(store_.GetSyncMarks().sync_time, 700);
}

TEST_F(SyncFailureTest, NotifiedMessageIsNotSkippedByARealtimePushBeforeItsPull) {
  client_.SetConnected(true);
  CompleteInitialSync();
  sync_.StartSync(false, 0);
  sender_.FinishLast(rc::kResponseTimeout, "");  // backing off now
  // A notification announces 100; before any pull, delivery turns to pushes
  // and a realtime message of 200 arrives.
  Push("s_ntf", "", Build("NotifyMsg", {{"type", int64_t{kNotifyPrivate}}, {"time", 100}}));
  Push("s_msg", "", testing::DownBytes(Incoming("bob", 200, "pushed", kRealtime)));
  EXPECT_EQ(DeliveredUids(), std::vector<std::string>{"pushed"});
  EXPECT_LT(store_.GetSyncMarks().sync_time, 100);
  TickAfter(kSyncRetryFirstMs);
  ASSERT_EQ(Pulls(), 3u);
  EXPECT_LT(PulledFrom(), 100);
  sender_.FinishLast(0, "",
                     Page({Incoming("bob", 100, "notified", kStoreAndCount),
                           Incoming("bob", 200, "pushed", kStoreAndCount)},
                          200, kNothingRemains));
  EXPECT_EQ(DeliveredUids(), (std::vector<std::string>{"pushed", "notified"}));
  EXPECT_TRUE(sync_.sync_complete());
}

// ---- A receive stream dropped for a bad checksum ----------------------------

TEST_F(SyncFailureTest, DroppedStreamKeepsTheMarksUntilAPullBringsWhatItHeld) {
  client_.SetConnected(true);
  CompleteInitialSync();
  Push("s_msg", "", testing::DownBytes(Incoming("bob", 100, "before", kRealtime)));
  ASSERT_EQ(store_.GetSyncMarks().sync_time, 100);
  // The dropped bytes held the push of "lost"; the corruption repeats, then
  // "after" is pushed.
  for (int i = 0; i < 5; ++i) sync_.OnStreamDropped();
  EXPECT_FALSE(sync_.sync_complete());
  Push("s_msg", "", testing::DownBytes(Incoming("bob", 300, "after", kRealtime)));
  EXPECT_EQ(DeliveredUids(), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(store_.GetSyncMarks().sync_time, 100);
  // One pull, after the first back-off step, however often it dropped.
  TickAfter(kSyncRetryFirstMs - 1);
  EXPECT_EQ(Pulls(), 1u);
  TickAfter(1);
  ASSERT_EQ(Pulls(), 2u);
  EXPECT_EQ(PulledFrom(), 100);
  TickAfter(kSyncRetryMaxMs);
  EXPECT_EQ(Pulls(), 2u);
  sender_.FinishLast(0, "",
                     Page({Incoming("bob", 200, "lost", kStoreAndCount),
                           Incoming("bob", 300, "after", kStoreAndCount)},
                          300, kNothingRemains));
  EXPECT_EQ(DeliveredUids(), (std::vector<std::string>{"before", "after", "lost"}));
  EXPECT_EQ(store_.GetSyncMarks().sync_time, 300);
  EXPECT_TRUE(sync_.sync_complete());
  // The pull that brought it starts the back-off over.
  sync_.OnStreamDropped();
  TickAfter(kSyncRetryFirstMs);
  EXPECT_EQ(Pulls(), 3u);
}

TEST_F(SyncFailureTest, PullOutWhenTheStreamDropsCompletesNothingAndIsFollowedByAnother) {
  client_.SetConnected(true);
  CompleteInitialSync();
  sync_.StartSync(false, 0);
  ASSERT_EQ(Pulls(), 2u);
  sync_.OnStreamDropped();
  // The answer was made before the dropped push's message was stored.
  sender_.FinishLast(0, "", Page({}, 0, kNothingRemains));
  EXPECT_FALSE(sync_.sync_complete());
  Push("s_msg", "", testing::DownBytes(Incoming("bob", 300, "after", kRealtime)));
  EXPECT_EQ(store_.GetSyncMarks().sync_time, 0);
  TickAfter(kSyncRetryFirstMs);
  ASSERT_EQ(Pulls(), 3u);
  EXPECT_EQ(PulledFrom(), 0);
  sender_.FinishLast(0, "",
                     Page({Incoming("bob", 200, "lost", kStoreAndCount),
                           Incoming("bob", 300, "after", kStoreAndCount)},
                          300, kNothingRemains));
  EXPECT_EQ(DeliveredUids(), (std::vector<std::string>{"after", "lost"}));
  EXPECT_TRUE(sync_.sync_complete());
  EXPECT_EQ(store_.GetSyncMarks().sync_time, 300);
}

TEST_F(SyncFailureTest, SettingsVersionStaysWhenASettingIsNotWritten) {
  ASSERT_TRUE(store_.SetSettingVersion(5));
  Exec(
      "CREATE TRIGGER fail_setting BEFORE INSERT ON QXT_SETTING WHEN NEW.key='bad' BEGIN SELECT "
      "RAISE(ABORT, 'refused'); END;");
  Push("s_us", "", Build("SyncRequestMsg", {{"syncTime", int64_t{9}}, {"ispolling", int64_t{0}}}));
  ASSERT_EQ(sender_.CountTopic("pullUS"), 1u);
  Down good = Incoming("alice", 8, "", 0);
  good.object_name = "top";
  Down bad = Incoming("alice", 9, "", 0);
  bad.object_name = "bad";
  sender_.FinishLast(0, "", Page({good, bad}, 9, kNothingRemains));
  EXPECT_EQ(store_.GetSettingVersion(), 5);
}

// ---- Duplicates --------------------------------------------------------------

TEST_F(SyncFailureTest, SameSenderAndMillisecondWithNewUidIsANewMessage) {
  sync_.StartSync(1);
  Down twin = Incoming("bob", 100, "t2", kStoreAndCount);
  twin.content = "{\"content\":\"second\"}";
  sender_.FinishLast(0, "", Page({Incoming("bob", 100, "t1", kStoreAndCount), twin}, 100, 1));
  Push("s_msg", "", testing::DownBytes(Incoming("bob", 100, "t3", kRealtime)));
  // The same UID again is still a duplicate.
  Push("s_msg", "", testing::DownBytes(Incoming("bob", 100, "t3", kRealtime)));
  EXPECT_EQ(DeliveredUids(), (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(Rows("sender_id='bob' AND send_time=100"), 3);
  EXPECT_EQ(store_.GetUnreadCount("bob", 1), 3);
}

TEST_F(SyncFailureTest, PulledOwnMessageWhoseAckWasLostTakesItsLocalCopy) {
  VeskIM::MessageStore::SaveArgs a;
  a.target_id = "bob";
  a.type = VeskIM::kConversationPrivate;
  a.object_name = "QX:TxtMsg";
  a.content = "{\"content\":\"mine\"}";
  a.direction = VeskIM::MessageStore::kSent;
  a.send_status = VeskIM::kSentSending;
  const int64_t local = store_.SaveMessage(a);
  ASSERT_GT(local, 0);
  ASSERT_TRUE(store_.MarkFailed(local, ""));  // the link went with the PUBACK
  sync_.StartSync(1);
  Down back = Outgoing("bob", 700, "srv-uid", kMsgStored);
  back.content = a.content;
  Down other = Outgoing("bob", 800, "srv-uid2", kMsgStored);
  other.content = "{\"content\":\"sent elsewhere\"}";
  sender_.FinishLast(0, "", Page({back, other}, 800, kNothingRemains));
  EXPECT_EQ(Rows("1"), 2);
  EXPECT_EQ(QueryInt("SELECT id FROM QXT_MESSAGE WHERE extra_column5='srv-uid'"), local);
  EXPECT_EQ(QueryInt("SELECT send_status FROM QXT_MESSAGE WHERE id=" + std::to_string(local)),
            VeskIM::kSentFailed);
  EXPECT_EQ(DeliveredUids(), std::vector<std::string>{"srv-uid2"});
  EXPECT_EQ(store_.GetSyncMarks().send_time, 800);
}

// ---- Send marks --------------------------------------------------------------

TEST_F(SyncFailureTest, SendMarkMovesOnlyWithTheServersTimeAndTheSentCopy) {
  CompleteInitialSync();
  auto local_copy = [this] {
    VeskIM::MessageStore::SaveArgs a;
    a.target_id = "peer";
    a.type = VeskIM::kConversationPrivate;
    a.object_name = "QX:TxtMsg";
    a.content = "x";
    a.direction = VeskIM::MessageStore::kSent;
    a.send_status = VeskIM::kSentSending;
    return store_.SaveMessage(a);
  };
  const struct {
    const char* what;
    int32_t mode;        // 1: a status topic, sent with QoS 0 (no acknowledgement)
    bool local;          // the send has a stored local copy
    bool refuse_update;  // marking the copy sent fails
    const char* time_text;
    int64_t mark;  // the send mark afterwards
  } cases[] = {
      {"QoS 0, no server time", 1, true, false, "", 0},
      {"acknowledged without a time", 3, true, false, "", 0},
      {"copy cannot be marked sent", 3, true, true, "1700000100", 0},
      {"acknowledged, copy marked", 3, true, false, "1700000200", 1700000200000},
      {"no local copy", 3, false, false, "1700000300", 1700000300000},
  };
  for (const auto& c : cases) {
    if (c.refuse_update)
      Exec(
          "CREATE TRIGGER fail_sent BEFORE UPDATE OF send_status ON QXT_MESSAGE BEGIN SELECT "
          "RAISE(ABORT, 'refused'); END;");
    SendMessageArgs a;
    a.target_id = "peer";
    a.type = VeskIM::kConversationPrivate;
    a.delivery_mode = c.mode;
    a.object_name = "QX:TxtMsg";
    a.content = "x";
    a.local_id = c.local ? local_copy() : 0;
    int calls = 0;
    Run<CMessageCommand>(std::move(a), [&](int, const std::string&, int64_t) { ++calls; });
    if (c.mode != 1) sender_.FinishLast(0, c.time_text, "", "uid");
    EXPECT_EQ(calls, 1) << c.what;
    EXPECT_EQ(store_.GetSyncMarks().send_time, c.mark) << c.what;
    if (c.refuse_update) Exec("DROP TRIGGER fail_sent");
  }
}

// ---- Hostile or odd answers -------------------------------------------------

TEST_F(SyncFailureTest, AnswerBeyondTheEntryCapIsRefused) {
  std::vector<Down> flood;
  for (int i = 0; i <= kMaxAnswerEntries; ++i)
    flood.push_back(Incoming("bob", 100 + i, "f" + std::to_string(i), kStoreAndCount));
  const std::string page = Page(flood, 5000, 0);
  sync_.StartSync(1);
  sender_.FinishLast(0, "", page);
  EXPECT_EQ(Rows("1"), 0);
  EXPECT_TRUE(listener_.items().empty());
  EXPECT_EQ(store_.GetSyncMarks().sync_time, 0);
  EXPECT_EQ(Pulls(), 1u);
  EXPECT_FALSE(sync_.sync_in_progress());

  // A chatroom answer of the same size is refused too.
  sync_.PullChatroom("room", 0, false);
  sender_.FinishLast(0, "", page);
  EXPECT_EQ(Rows("1"), 0);
}

TEST_F(SyncFailureTest, PageThatRaisesNoMarkEndsTheSync) {
  ASSERT_TRUE(store_.SetSyncTime(1000));
  sync_.StartSync(1);
  // More is said to remain, but the page only repeats what is older than the
  // mark: asking again would bring the same page for ever.
  sender_.FinishLast(0, "", Page({Incoming("bob", 900, "old", kStoreAndCount)}, 0, 0));
  EXPECT_EQ(Pulls(), 1u);
  EXPECT_FALSE(sync_.sync_in_progress());
  EXPECT_EQ(DeliveredUids(), std::vector<std::string>{"old"});
}

TEST_F(SyncFailureTest, ChatroomRepullsForAnUnreachedQueuedTimeStop) {
  sync_.PullChatroom("room", 0, false);
  Push("s_ntf", "",
       Build("NotifyMsg", {{"type", int64_t{2}}, {"time", 9000}, {"chrmId", std::string("room")}}));
  ASSERT_EQ(sender_.CountTopic("chrmPull"), 1u);
  // Every answer ends below the queued time.
  for (int i = 0; i < 10; ++i) {
    const size_t before = sender_.CountTopic("chrmPull");
    sender_.FinishLast(0, "", Page({}, 100 + i, 0));
    if (sender_.CountTopic("chrmPull") == before) break;
  }
  EXPECT_EQ(sender_.CountTopic("chrmPull"), 1u + kMaxChatroomRepulls);
}

// ---- Clocks ------------------------------------------------------------------

TEST_F(SyncFailureTest, ResyncFollowsTheSteadyClockNotTheWallClock) {
  client_.SetConnected(true);
  sync_.StartSync(1);
  sender_.FinishLast(0, "", Page({}, 0, kNothingRemains));
  // The wall clock jumps an hour ahead: no resync.
  now_ += 3600 * 1000;
  steady_ += 1000;
  sync_.Tick();
  EXPECT_EQ(Pulls(), 1u);
  // It jumps back a day: the resync still comes on time.
  now_ -= 24 * 3600 * 1000;
  steady_ += kResyncAfterMs;
  sync_.Tick();
  EXPECT_EQ(Pulls(), 2u);
}

TEST_F(SyncFailureTest, ChatroomRetryFollowsTheSteadyClock) {
  client_.SetConnected(true);
  sync_.StartSync(1);
  sender_.FinishLast(0, "", Page({}, 0, kNothingRemains));
  sync_.PullChatroom("room", 0, false);
  Push("s_ntf", "",
       Build("NotifyMsg", {{"type", int64_t{2}}, {"time", 900}, {"chrmId", std::string("room")}}));
  now_ += 3600 * 1000;
  sync_.Tick();
  EXPECT_EQ(sender_.CountTopic("chrmPull"), 1u);
  now_ -= 24 * 3600 * 1000;
  steady_ += kChatroomRetryAfterMs + 1;
  sync_.Tick();
  EXPECT_EQ(sender_.CountTopic("chrmPull"), 2u);
}

}  // namespace
}  // namespace VeskCloud
