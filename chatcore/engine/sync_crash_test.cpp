// A realtime message and the sync mark it raises are saved together: a
// process killed between saving the message and raising the mark loses
// neither, and the next pull brings the message again.
#include <gtest/gtest.h>

#include "chatcore/engine/engine_constants.h"
#include "chatcore/engine/message_sync.h"
#include "chatcore/engine/testing/engine_fixture.h"
#include "testing/child_role.h"

namespace VeskCloud {
namespace {

using testing::EngineFixture;
using testing::Incoming;
using testing::Page;

// Exit codes of a child that did not get as far as the kill.
constexpr int kChildSetupFailed = 2;
constexpr int kChildNotKilled = 3;

constexpr int64_t kRealtimeStored = kMsgRealtime | kMsgStored | kMsgCounted;

class SyncCrashTest : public EngineFixture {};

// Runs in the child process: its own store and sync over the same files; the
// process is killed right after the pushed message is saved.
[[noreturn]] void PushAndDieAfterSave(const std::string& dir, int64_t message_time) {
  testing::ChildEngine engine(dir);
  auto& sender = engine.sender;
  auto& sync = engine.sync;
  if (!engine.Open()) lumora::testing::ExitChild(kChildSetupFailed);
  sync.StartSync(1);
  sender.FinishLast(0, "", Page({}, 0, kNothingRemains));  // initial sync complete
  sync.SetAfterSaveHookForTest([] { lumora::testing::KillCurrentProcess(); });
  const std::string bytes =
      testing::DownBytes(Incoming("bob", message_time, "rt-1", kRealtimeStored));
  sync.OnPublish("s_msg", "", 1, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                 AckRecord{});
  lumora::testing::ExitChild(kChildNotKilled);  // not reached: the hook kills the process
}

TEST_F(SyncCrashTest, KilledBetweenSaveAndMarkThenPulledAgain) {
  constexpr int64_t kMarkBefore = 1000;
  constexpr int64_t kMessageTime = 2000;
  lumora::testing::ChildRole pusher("sync_pusher", [](const lumora::testing::ChildArgs& args) {
    PushAndDieAfterSave(args.at(0), kMessageTime);
  });
  ASSERT_TRUE(store_.SetSyncTime(kMarkBefore));
  store_.Close();

  ASSERT_TRUE(pusher.Start({dir_}));
  const lumora::testing::ChildEnd end = pusher.Wait();
  ASSERT_TRUE(end.killed) << "child exited with " << end.exit_code;

  // Neither the message nor its mark survived: the next pull starts below it.
  ASSERT_TRUE(store_.Open(dir_, testing::kFixtureAppKey, testing::kMe));
  EXPECT_EQ(store_.GetSyncMarks().sync_time, kMarkBefore);
  EXPECT_FALSE(store_.MessageExistsByUid("rt-1"));

  sync_.StartSync(1);
  EXPECT_EQ(IntField(*testing::Parse("SyncRequestMsg", sender_.last().payload), "syncTime"),
            kMarkBefore);
  sender_.FinishLast(
      0, "", Page({Incoming("bob", kMessageTime, "rt-1", kRealtimeStored)}, 0, kNothingRemains));
  EXPECT_TRUE(store_.MessageExistsByUid("rt-1"));
  EXPECT_EQ(store_.GetSyncMarks().sync_time, kMessageTime);
  ASSERT_EQ(listener_.items().size(), 1u);
  EXPECT_EQ(listener_.items()[0].message.uid, "rt-1");
}

TEST_F(SyncCrashTest, RealtimeMessageRaisesTheMarkOnceSaved) {
  CompleteInitialSync();
  const struct {
    int64_t status;
    int64_t mark;
  } cases[] = {
      {kRealtimeStored, 3000},           // realtime: the mark follows it
      {kMsgStored | kMsgCounted, 3000},  // not realtime: the mark stays
  };
  int64_t time = 3000;
  for (const auto& c : cases) {
    const std::string bytes =
        testing::DownBytes(Incoming("bob", time, "m" + std::to_string(time), c.status));
    Push("s_msg", "", bytes);
    EXPECT_EQ(store_.GetSyncMarks().sync_time, c.mark);
    time += 1000;
  }
}

}  // namespace
}  // namespace VeskCloud
