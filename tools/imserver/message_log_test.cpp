// The message log's pages: the merge of received and sent inboxes from two
// marks, history in both directions with a cleaned floor, and a file that
// brings everything back after a reopen.
#include "tools/imserver/message_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace imserver {
namespace {

// Leaves seq, uid and time_ms at their defaults, since the log sets them when it adds or stamps
// the message.
StoredMessage Msg(const std::string& from, const std::string& to, const std::string& text) {
  StoredMessage m;
  m.sender = from;
  m.type = 1;
  m.target = to;
  m.classname = "QX:TxtMsg";
  m.content = text;
  m.flags = 0x30;
  return m;
}

std::vector<std::string> Contents(const Page& p) {
  std::vector<std::string> out;
  for (const PageEntry& e : p.entries) out.push_back(e.message->content);
  return out;
}

// Five messages between alice and bob, alternating, filed as the service
// files them; returns their times.
std::vector<std::int64_t> Fill(MessageLog& log) {
  // Even numbers go from alice to bob, odd ones back: alice has sent m0, m2, m4 and received m1,
  // m3. The page tests below rest on this split.
  std::vector<std::int64_t> times;
  for (int i = 0; i < 5; ++i) {
    const bool from_alice = i % 2 == 0;
    const StoredMessage* m = log.Add(
        Msg(from_alice ? "alice" : "bob", from_alice ? "bob" : "alice", "m" + std::to_string(i)));
    EXPECT_NE(m, nullptr);
    log.FileForUser(m->sender, *m, true);
    log.FileForUser(m->target, *m, false);
    log.FileForConversation("1:alice|bob", *m);
    times.push_back(m->time_ms);
  }
  return times;
}

// Runs without Open, so the log works from memory alone. The five messages are added faster than
// the millisecond clock may tick, which is where the strict rise has to hold.
TEST(MessageLog, TimesRiseStrictlyAndUidsDiffer) {
  MessageLog log;
  auto t = Fill(log);
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_GT(t[i], t[i - 1]);
  EXPECT_NE(log.at(0).uid, log.at(1).uid);
  EXPECT_EQ(log.FindUid(log.at(3).uid), &log.at(3));
  EXPECT_EQ(log.FindUid("nope"), nullptr);
  StoredMessage passing = log.Stamp(Msg("a", "b", "typing"));
  EXPECT_GT(passing.time_ms, t.back());
  // Stamping takes a time later than the kept ones but must leave both the lookup and the size as
  // they were.
  EXPECT_EQ(log.FindUid(passing.uid), nullptr);  // stamped, not kept
  EXPECT_EQ(log.size(), 5u);
}

// Each mark cuts only its own list: with sent seen up to m2, m0 and m2 drop out while the older
// received m1 stays. The limit of 5 checks that a full page with nothing behind it counts as last.
TEST(MessageLog, PullMergesReceivedAndSentFromTheirOwnMarks) {
  MessageLog log;
  auto t = Fill(log);
  struct Case {
    const char* name;
    std::int64_t received_after;
    std::int64_t sent_after;
    std::size_t limit;
    std::vector<std::string> contents;
    bool last;
  } cases[] = {
      {"everything", 0, 0, 10, {"m0", "m1", "m2", "m3", "m4"}, true},
      {"a page", 0, 0, 2, {"m0", "m1"}, false},
      {"exactly the rest", 0, 0, 5, {"m0", "m1", "m2", "m3", "m4"}, true},
      {"sent seen up to m2", 0, t[2], 10, {"m1", "m3", "m4"}, true},
      {"received seen up to m3", t[3], 0, 10, {"m0", "m2", "m4"}, true},
      {"both marks at the newest", t[4], t[4], 10, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page p = log.Pull("alice", c.received_after, c.sent_after, c.limit);
    EXPECT_EQ(Contents(p), c.contents);
    EXPECT_EQ(p.last, c.last);
    // The direction must come from the list an entry was filed in, which here has to agree with
    // its sender.
    for (const PageEntry& e : p.entries) EXPECT_EQ(e.sent, e.message->sender == "alice");
  }
  EXPECT_TRUE(log.Pull("nobody", 0, 0, 10).entries.empty());
}

// Marks and floor both exclude the message at their own time. With the mark at m3 and the floor at
// m1, only m2 is left, and the page is the last although messages lie below the floor.
TEST(MessageLog, HistoryBothWaysAboveTheFloor) {
  MessageLog log;
  auto t = Fill(log);
  struct Case {
    const char* name;
    std::int64_t time;
    bool newer;
    std::size_t limit;
    std::int64_t floor;
    std::vector<std::string> contents;
    bool last;
  } cases[] = {
      {"newest first", 0, false, 2, 0, {"m4", "m3"}, false},
      {"older than m3", t[3], false, 10, 0, {"m2", "m1", "m0"}, true},
      {"older than m3, two", t[3], false, 2, 0, {"m2", "m1"}, false},
      {"newer than m1", t[1], true, 10, 0, {"m2", "m3", "m4"}, true},
      {"newer than m1, one", t[1], true, 1, 0, {"m2"}, false},
      {"cleaned up to m2", 0, false, 10, t[2], {"m4", "m3"}, true},
      {"older than m3 but cleaned up to m1", t[3], false, 10, t[1], {"m2"}, true},
      {"newer than 0 above the floor", 0, true, 10, t[3], {"m4"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page p = log.History("1:alice|bob", c.time, c.newer, c.limit, c.floor);
    EXPECT_EQ(Contents(p), c.contents);
    EXPECT_EQ(p.last, c.last);
  }
  EXPECT_TRUE(log.History("1:x|y", 0, false, 10, 0).entries.empty());
}

// Covers what a restart must keep: the stored UIDs, and a clock and numbering that carry on from
// the loaded messages.
TEST(MessageLog, AReopenedFileHoldsEveryMessageAndLaterTimesFollowOn) {
  char dir[] = "/tmp/imserver_logXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/m.db";
  std::vector<std::string> uids;
  std::int64_t newest = 0;
  {
    // The inner scope closes this log before the file is opened again; its exclusive lock would
    // otherwise make the second Open fail.
    MessageLog log;
    std::string error;
    ASSERT_TRUE(log.Open(path, &error)) << error;
    auto t = Fill(log);
    newest = t.back();
    // Copied out because the records end with the log.
    for (std::size_t i = 0; i < log.size(); ++i) uids.push_back(log.at(i).uid);
  }
  MessageLog again;
  std::string error;
  ASSERT_TRUE(again.Open(path, &error)) << error;
  ASSERT_EQ(again.size(), uids.size());
  for (std::size_t i = 0; i < uids.size(); ++i) {
    // Part of each UID is random, so equality shows that it was read from the file and not made
    // anew.
    EXPECT_EQ(again.at(i).uid, uids[i]);
    EXPECT_EQ(again.at(i).content, "m" + std::to_string(i));
    EXPECT_EQ(again.at(i).flags, 0x30);
  }
  const StoredMessage* next = again.Add(Msg("alice", "bob", "later"));
  ASSERT_NE(next, nullptr);
  EXPECT_GT(next->time_ms, newest);
  // Five messages were loaded, so the next one gets number 6.
  EXPECT_EQ(next->seq, static_cast<std::int64_t>(uids.size()) + 1);

  MessageLog refused;
  // SQLite creates a missing file but not the directories above it, which makes this path fail on
  // opening.
  EXPECT_FALSE(refused.Open(std::string(dir) + "/no/such/dir/m.db", &error));
  EXPECT_NE(error.find("cannot use"), std::string::npos);
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
}  // namespace imserver
