// A process killed while saving leaves a store that reopens consistent:
// every committed message is there, conversation aggregates match the
// messages, the sync mark matches the newest received message, and nothing
// stays in sending.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "chatcore/store/message_store.h"
#include "chatcore/store/store_test_util.h"
#include "testing/child_role.h"

namespace VeskIM {
namespace {

using testing::RawDb;
using testing::TempFolder;

enum class Mode { kBatch, kRealtimeTransaction, kRealtimeBare };
constexpr int kBatchSize = 40;
constexpr int kConversations = 7;

// The child's exit codes when it stops before the kill.
constexpr int kChildOpenFailed = 3;
constexpr int kChildSaveFailed = 4;
constexpr int kChildParentGone = 5;

// Runs in the child until killed: saves numbered messages after `start` and
// reports each one as a step.
[[noreturn]] void SaveForever(const std::string& folder, StoreJournal journal, Mode mode,
                              int start) {
  MessageStore store;
  store.SetJournal(journal);
  if (!store.Open(folder, testing::kAppKey, testing::kUser))
    lumora::testing::ExitChild(kChildOpenFailed);
  for (int i = start + 1; i < 1'000'000; ++i) {
    const bool batch_start = mode == Mode::kBatch && i % kBatchSize == 1;
    const bool own_tx = mode == Mode::kRealtimeTransaction;
    if (batch_start || own_tx) store.BeginTransaction();
    const std::string target = "t" + std::to_string(i % kConversations);
    MessageStore::SaveArgs a;
    if (i % 5 == 0) {
      a = testing::Sent(target, 1'000'000 + i, /*send_status=*/10);
    } else {
      a = testing::Received(target, 1'000'000 + i, "U" + std::to_string(i));
      a.mention = i % 3 == 0 ? 1 : 0;
    }
    a.content = testing::TextJson(std::string(200, 'x'));
    if (store.SaveMessage(a) <= 0) lumora::testing::ExitChild(kChildSaveFailed);
    if (mode != Mode::kRealtimeBare && a.direction == MessageStore::kReceived) {
      store.SetSyncTime(a.send_time);
    }
    if ((mode == Mode::kBatch && i % kBatchSize == 0) || own_tx) store.CommitTransaction();
    if (!lumora::testing::ReportStep()) lumora::testing::ExitChild(kChildParentGone);
  }
  lumora::testing::ExitChild(0);
}

// The child's arguments: folder, journal, mode and the last number kept.
lumora::testing::ChildArgs WriterArgs(const std::string& folder, StoreJournal journal, Mode mode,
                                      int start) {
  return {folder, std::to_string(static_cast<int>(journal)), std::to_string(static_cast<int>(mode)),
          std::to_string(start)};
}

void RunWriter(const lumora::testing::ChildArgs& args) {
  if (args.size() != 4) lumora::testing::ExitChild(kChildOpenFailed);
  SaveForever(args[0], static_cast<StoreJournal>(std::stoi(args[1])),
              static_cast<Mode>(std::stoi(args[2])), std::stoi(args[3]));
}

// Starts the child, waits for `saves` reports, then kills it at once after a
// random part of one save's duration, so the kill lands anywhere inside the
// next save (or commit), not always at its start. The duration is measured
// from the first report, so the child's start-up does not count.
void RunAndKill(lumora::testing::ChildRole& writer, const std::string& folder, StoreJournal journal,
                Mode mode, int start, int saves, std::mt19937& rng) {
  ASSERT_TRUE(writer.Start(WriterArgs(folder, journal, mode, start)));
  ASSERT_TRUE(writer.WaitForSteps(1)) << "child ended early: " << writer.Wait().exit_code;
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(writer.WaitForSteps(saves)) << "child ended early: " << writer.Wait().exit_code;
  const auto per_save = (std::chrono::steady_clock::now() - began) / (saves - 1);
  std::uniform_int_distribution<int64_t> delay(0, std::chrono::nanoseconds(per_save).count());
  std::this_thread::sleep_for(std::chrono::nanoseconds(delay(rng)));
  const lumora::testing::ChildEnd end = writer.KillAndWait();
  ASSERT_TRUE(end.killed) << "child exit " << end.exit_code;
}

// Returns the number of stored messages.
int64_t ExpectConsistent(const std::string& folder, const std::string& path, StoreJournal journal,
                         Mode mode, int64_t before, int reported) {
  MessageStore store;
  store.SetJournal(journal);
  EXPECT_TRUE(store.Open(folder, testing::kAppKey, testing::kUser));
  RawDb db(path);
  EXPECT_EQ(db.Texts("PRAGMA integrity_check"), std::vector<std::string>{"ok"});

  const int64_t stored = db.Int("SELECT COUNT(*) FROM QXT_MESSAGE");
  const int64_t committed_at_least =
      before + (mode == Mode::kBatch ? (reported / kBatchSize - 1) * kBatchSize : reported - 1);
  EXPECT_GE(stored, committed_at_least) << "committed messages lost";
  // Numbered in order: the rows are exactly 1..stored, nothing half-kept.
  EXPECT_EQ(db.Int("SELECT IFNULL(MAX(send_time),1000000) FROM QXT_MESSAGE"), 1'000'000 + stored);

  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM QXT_MESSAGE WHERE send_status=10"), 0);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM QXT_MESSAGE_TMP"), 0);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM QXT_CONVERSATION c WHERE "
                   "unread_count != (SELECT COUNT(*) FROM QXT_MESSAGE m WHERE "
                   "m.target_id=c.target_id AND m.category_id=c.category_id AND extra_column1=0) "
                   "OR mention_count != (SELECT IFNULL(SUM(extra_column3),0) FROM QXT_MESSAGE m "
                   "WHERE m.target_id=c.target_id AND m.category_id=c.category_id) "
                   "OR latest_msgid != (SELECT MAX(id) FROM QXT_MESSAGE m WHERE "
                   "m.target_id=c.target_id AND m.category_id=c.category_id) "
                   "OR last_time != (SELECT MAX(send_time) FROM QXT_MESSAGE m WHERE "
                   "m.target_id=c.target_id AND m.category_id=c.category_id)"),
            0);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM (SELECT DISTINCT target_id FROM QXT_MESSAGE)"),
            db.Int("SELECT COUNT(*) FROM QXT_CONVERSATION"));
  if (mode != Mode::kRealtimeBare) {
    EXPECT_EQ(store.GetSyncMarks().sync_time,
              db.Int("SELECT IFNULL(MAX(send_time),0) FROM QXT_MESSAGE WHERE message_direction=1"));
  }
  return stored;
}

class StoreCrashTest : public ::testing::TestWithParam<std::tuple<StoreJournal, Mode>> {};

TEST_P(StoreCrashTest, KilledWriterReopensConsistent) {
  testing::RegisterBuiltInContents();
  lumora::testing::ChildRole writer("store_writer", RunWriter);
  const auto [journal, mode] = GetParam();
  TempFolder tmp;
  int64_t stored = 0;
  // Several kills on the same database, each at a different point; every
  // run continues the numbering where the kept rows end.
  std::mt19937 rng(static_cast<unsigned>(std::get<1>(GetParam())) * 7919u + 17u);
  for (int saves : {13, 29, 7, 41, 19, 23, 11}) {
    // Batches commit every kBatchSize saves: kill across several of them.
    if (mode == Mode::kBatch) saves *= 5;
    RunAndKill(writer, tmp.folder(), journal, mode, static_cast<int>(stored), saves, rng);
    if (::testing::Test::HasFatalFailure()) return;
    stored = ExpectConsistent(tmp.folder(), tmp.db_path(), journal, mode, stored, saves);
    if (::testing::Test::HasFailure()) return;
  }
}

std::string CaseName(const ::testing::TestParamInfo<StoreCrashTest::ParamType>& info) {
  static const char* const kModes[] = {"Batch", "RealtimeTransaction", "RealtimeBare"};
  const char* journal = std::get<0>(info.param) == StoreJournal::kWal ? "Wal" : "Default";
  return std::string(journal) + kModes[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Journals, StoreCrashTest,
    ::testing::Combine(::testing::Values(StoreJournal::kDefault, StoreJournal::kWal),
                       ::testing::Values(Mode::kBatch, Mode::kRealtimeTransaction,
                                         Mode::kRealtimeBare)),
    CaseName);

}  // namespace
}  // namespace VeskIM
