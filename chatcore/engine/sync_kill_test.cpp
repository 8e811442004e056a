// A long offline pull survives its process being killed at random points:
// after every restart the store is intact and the pull goes on from where
// its committed marks stand, and the end holds each message exactly once
// with the right unread counts. SYNC_KILL_SEED (environment) overrides the
// fixed seed; the seed in use is printed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "chatcore/engine/engine_constants.h"
#include "chatcore/engine/message_sync.h"
#include "chatcore/engine/testing/engine_fixture.h"
#include "chatcore/protocol/protocol_log.h"
#include "testing/child_role.h"

namespace VeskCloud {
namespace {

using testing::Down;
using testing::EngineFixture;
using testing::Incoming;
using testing::Page;

constexpr int kMessages = 10000;
constexpr int kPageSize = 100;  // the local IM service's page
constexpr int kConversations = 10;
constexpr int kKills = 20;
constexpr uint64_t kFixedSeed = 20261218;
constexpr int64_t kFirstTime = 1'000'000;
constexpr int64_t kStoreAndCount = kMsgStored | kMsgCounted;
constexpr int kCodesOnly = 1;  // protocol log level without the per-message lines

// Exit codes of a child that stopped by itself.
constexpr int kChildSetupFailed = 2;
constexpr int kChildPullStalled = 3;
constexpr int kChildParentGone = 4;

std::string Sender(int i) { return "u" + std::to_string(i % kConversations); }
std::string Uid(int i) { return "m" + std::to_string(i); }

// The server's answer to a pull from `after`: the next page of the offline
// messages (message i was sent at kFirstTime + i).
std::string AnswerAfter(int64_t after) {
  std::vector<Down> list;
  int i = static_cast<int>(std::max<int64_t>(after - kFirstTime + 1, 0));
  for (; i < kMessages && static_cast<int>(list.size()) < kPageSize; ++i)
    list.push_back(Incoming(Sender(i), kFirstTime + i, Uid(i), kStoreAndCount));
  const int64_t page_time = list.empty() ? after : list.back().time;
  return Page(list, page_time, i < kMessages ? 0 : kNothingRemains);
}

// Reports one step per delivered message, so the parent's kill lands
// anywhere in the pull.
class StepPerMessage final : public IMessageListener {
 public:
  void OnMessage(const SyncedMessage&, int, bool, bool, int) override {
    if (!lumora::testing::ReportStep()) lumora::testing::ExitChild(kChildParentGone);
  }
};

// Runs in the child: a fresh client on the parent's folder pulls until the
// server has nothing left (or the parent kills it).
[[noreturn]] void PullToTheEnd(const std::string& dir) {
  // A line per message would make the console the slowest part.
  SetProtocolLogLevel(kCodesOnly);
  testing::ChildEngine engine(dir);
  auto& sender = engine.sender;
  auto& sync = engine.sync;
  StepPerMessage steps;
  sync.SetListener(&steps);
  if (!engine.Open()) lumora::testing::ExitChild(kChildSetupFailed);
  engine.client.SetConnected(true);
  sync.StartSync(1);
  size_t answered = 0;
  while (!sync.sync_complete()) {
    // Every answer but the last asks for the next page at once.
    if (sender.size() == answered) lumora::testing::ExitChild(kChildPullStalled);
    answered = sender.size();
    const int64_t from =
        IntField(*testing::Parse("SyncRequestMsg", sender.last().payload), "syncTime");
    sender.FinishLast(0, "", AnswerAfter(from));
  }
  sync.StopPeriodic();
  engine.store.Close();
  lumora::testing::ExitChild(0);
}

class SyncKillTest : public EngineFixture {
 protected:
  // Opens the store's file as the restarted process would and checks it.
  void ExpectIntact(const std::string& when) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(StorePath().c_str(), &db), SQLITE_OK) << when;
    sqlite3_stmt* st = nullptr;
    std::string verdict;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      verdict = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_EQ(verdict, "ok") << when;
  }
  std::string StorePath() const {
    constexpr char kSep = os::kPathSeparator;
    return dir_ + testing::kFixtureAppKey + kSep + testing::kMe + kSep + "storage";
  }
};

uint64_t Seed() {
  const char* v = std::getenv("SYNC_KILL_SEED");
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : kFixedSeed;
}

TEST_F(SyncKillTest, OfflinePullKilledAtRandomPointsEndsWithEachMessageOnce) {
  lumora::testing::ChildRole puller(
      "sync_puller", [](const lumora::testing::ChildArgs& args) { PullToTheEnd(args.at(0)); });
  const uint64_t seed = Seed();
  std::printf("sync kill test: seed %llu (SYNC_KILL_SEED to repeat)\n",
              static_cast<unsigned long long>(seed));
  std::fflush(stdout);  // not again from a child's copy of the buffer
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 random(seed);
  store_.Close();  // the children own the store from here

  std::vector<int64_t> stored_at_kill;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill + 1) + ", seed " + std::to_string(seed));
    const int64_t stored = QueryInt("SELECT COUNT(*) FROM QXT_MESSAGE");
    // Spread over what is left, so each of the kills finds a pull running.
    const int64_t share = (kMessages - std::max<int64_t>(stored, 0)) / (kKills - kill);
    std::uniform_int_distribution<int64_t> steps(1, std::max<int64_t>(share, 1));
    ASSERT_TRUE(puller.Start({dir_}));
    if (!puller.WaitForSteps(static_cast<int>(steps(random)))) {
      const lumora::testing::ChildEnd early = puller.Wait();
      FAIL() << "the pull ended before its kill, exit code " << early.exit_code;
    }
    ASSERT_TRUE(puller.KillAndWait().killed);
    ExpectIntact("after kill " + std::to_string(kill + 1));
    stored_at_kill.push_back(QueryInt("SELECT COUNT(*) FROM QXT_MESSAGE"));
  }
  std::string kills;
  for (int64_t s : stored_at_kill) kills += " " + std::to_string(s);
  std::printf("sync kill test: messages stored at each kill:%s\n", kills.c_str());
  std::fflush(stdout);

  ASSERT_TRUE(puller.Start({dir_}));
  const lumora::testing::ChildEnd end = puller.Wait();
  ASSERT_FALSE(end.killed);
  ASSERT_EQ(end.exit_code, 0);
  ExpectIntact("at the end");

  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM QXT_MESSAGE"), kMessages);
  EXPECT_EQ(QueryInt("SELECT COUNT(DISTINCT extra_column5) FROM QXT_MESSAGE"), kMessages);
  ASSERT_TRUE(store_.Open(dir_, testing::kFixtureAppKey, testing::kMe));
  EXPECT_EQ(store_.GetSyncMarks().sync_time, kFirstTime + kMessages - 1);
  int32_t unread = 0;
  for (int c = 0; c < kConversations; ++c) {
    EXPECT_EQ(store_.GetUnreadCount(Sender(c), 1), kMessages / kConversations) << Sender(c);
    unread += store_.GetUnreadCount(Sender(c), 1);
  }
  EXPECT_EQ(unread, kMessages);
  EXPECT_EQ(store_.GetUnreadCountByTypes({1}), kMessages);
}

}  // namespace
}  // namespace VeskCloud
