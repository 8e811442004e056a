/*
 * Drives each command against a fake sender that records requests and lets a test choose the
 * answer. A test launches a command through the fixture, inspects the topic, target, QoS and
 * payload recorded, then ends the command with a code, a time text and answer bytes. What the
 * listener heard is compared with the expected values, and where a command touches local state the
 * store rows and the clock offset are checked too. The sender keeps its records for the length of
 * a test, so table-driven cases look at the last request or at the growth in count.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "chatcore/engine/command.h"
#include "chatcore/engine/engine_constants.h"
#include "chatcore/engine/message_commands.h"
#include "chatcore/engine/query_commands.h"
#include "chatcore/engine/testing/engine_fixture.h"
#include "chatcore/protocol/result_codes.h"
#include "chatcore/protocol/testing/test_util.h"

namespace VeskCloud {
namespace {

using testing::Build;
using testing::Down;
using testing::EngineFixture;
using testing::Page;
using testing::Parse;

// The starting values of -1 differ from the codes and times expected in these tests, so a callback
// that did not run shows up. The call count catches a result reported twice.
struct SendOutcome {
  int code = -1;
  std::string uid;
  int64_t time = -1;
  int calls = 0;
};

class CommandsTest : public EngineFixture {
 protected:
  // The callback keeps the raw pointer, so the outcome object has to stay alive for as long as the
  // command may still be answered.
  SendMessageCallback Record(SendOutcome* out) {
    return [out](int code, const std::string& uid, int64_t time) {
      out->code = code;
      out->uid = uid;
      out->time = time;
      out->calls++;
    };
  }
  // Mode 3 asks for an acknowledged send in the common types, and mode 1 for one that is finished
  // once written. Fields beyond these, such as local_id or mention, are set by the test that needs
  // them.
  SendMessageArgs Text(std::string target, int32_t type, int32_t mode, std::string content = "x") {
    SendMessageArgs a;
    a.target_id = std::move(target);
    a.type = type;
    a.delivery_mode = mode;
    a.object_name = "QX:TxtMsg";
    a.content = std::move(content);
    return a;
  }
  // Gives a send something to settle: a private, outgoing row still in the sending state. Its id
  // goes into local_id, and the test then reads the row back to see whether the result moved it to
  // sent or failed.
  int64_t SaveSending(const std::string& target) {
    VeskIM::MessageStore::SaveArgs a;
    a.target_id = target;
    a.type = VeskIM::kConversationPrivate;
    a.object_name = "QX:TxtMsg";
    a.content = "x";
    a.direction = VeskIM::MessageStore::kSent;
    a.send_status = VeskIM::kSentSending;
    a.send_time = kStartMsForLocal;
    return store_.SaveMessage(a);
  }
  // Lies 5000 ms before kStartMs, so a result that reports the row's own send time can be told
  // from one that reports the current time.
  static constexpr int64_t kStartMsForLocal = testing::kStartMs - 5000;
};

TEST_F(CommandsTest, MessageTopicAndQosFollowTypeAndMode) {
  // For the common types mode 1 picks the topic ending in S at QoS 0 and mode 3 the acknowledged
  // one at QoS 1, as in {1, 1} to ppMsgS and {1, 3} to ppMsgP. Types 7 and 8 keep one topic at QoS
  // 1 in both modes. Types without a topic of their own, here 6, 99 and 0, fall back to ppMsgP.
  const struct {
    int32_t type;
    int32_t mode;
    const char* topic;
    int qos;
  } cases[] = {
      {1, 1, "ppMsgS", 0},  {1, 3, "ppMsgP", 1},  {2, 1, "pdMsgS", 0},   {2, 3, "pdMsgP", 1},
      {3, 1, "pgMsgS", 0},  {3, 3, "pgMsgP", 1},  {4, 1, "chatMsgS", 0}, {4, 3, "chatMsg", 1},
      {5, 3, "pcMsgP", 1},  {5, 1, "pcMsgS", 0},  {6, 3, "ppMsgP", 1},   {7, 1, "pmcMsgN", 1},
      {7, 3, "pmcMsgN", 1}, {8, 1, "pmpMsgN", 1}, {8, 3, "pmpMsgN", 1},  {12, 1, "prMsgS", 0},
      {12, 3, "prMsgP", 1}, {99, 3, "ppMsgP", 1}, {0, 0, "ppMsgP", 1},
  };
  for (const auto& c : cases) {
    SendOutcome out;
    Run<CMessageCommand>(Text("peer", c.type, c.mode), Record(&out));
    ASSERT_FALSE(sender_.sent().empty());
    const auto& s = sender_.last();
    EXPECT_FALSE(s.query);
    EXPECT_EQ(s.topic, c.topic) << c.type << "/" << c.mode;
    EXPECT_EQ(s.qos, c.qos) << c.topic;
    EXPECT_EQ(s.target, "peer");
    // A QoS 0 publish is done once written; the others wait for the PUBACK.
    EXPECT_EQ(out.calls, c.qos == 0 ? 1 : 0) << c.topic;
    if (c.qos == 0) {
      EXPECT_EQ(out.code, rc::kOk);
    }
  }
}

TEST_F(CommandsTest, ContentSizeLimitsRefuseBeforeSending) {
  // The limits are exclusive: one byte below is sent, the exact limit is refused. The voice case
  // of 200000 bytes is above the 131072 that stops a text message, which shows that the limit is
  // chosen by object name.
  const struct {
    const char* object_name;
    size_t size;
    bool sent;
  } cases[] = {
      {"QX:TxtMsg", kMaxContentBytes - 1, true},
      {"QX:TxtMsg", kMaxContentBytes, false},
      {"QX:VcMsg", 200000, true},
      {"QX:VcMsg", kMaxVoiceContentBytes - 1, true},
      {"QX:VcMsg", kMaxVoiceContentBytes, false},
  };
  for (const auto& c : cases) {
    VeskCloud::testing::LogRecorder log;
    // Earlier cases leave their requests in the sender, so the check is on how much the count
    // grew: by 1 when sent, by 0 when refused.
    const size_t before = sender_.size();
    SendOutcome out;
    SendMessageArgs a = Text("peer", 1, 3, std::string(c.size, 'a'));
    a.object_name = c.object_name;
    Run<CMessageCommand>(std::move(a), Record(&out));
    EXPECT_EQ(sender_.size() - before, c.sent ? 1u : 0u) << c.object_name << " " << c.size;
    if (!c.sent) {
      EXPECT_EQ(out.code, rc::kContentTooLarge);
      // The refusal log names the limit in bytes, so these figures have to change together with
      // the constants.
      const std::string limit = std::string(c.object_name) == "QX:VcMsg" ? "327680" : "131072";
      EXPECT_TRUE(log.Has("P-reason-C;;;send_msg;;;size>" + limit));
    } else {
      // The encoded message wraps the content in further fields, so the payload must be longer
      // than the content alone.
      EXPECT_GT(sender_.last().payload.size(), c.size);
    }
  }
}

TEST_F(CommandsTest, UpStreamMessageCarriesFlagsMentionUsersAndCommandUid) {
  types_.RegisterFlags("QX:TxtMsg", 3);
  types_.RegisterFlags("QX:Cmd", 0);
  types_.RegisterCommandType("QX:Cmd");
  // The command is stored for "grp" as type 3. The QX:Cmd case of type 2 therefore finds nothing
  // stored and has to go out without msgUid and sendTime.
  ASSERT_TRUE(store_.SetCommand("grp", 3, "QX:Cmd", "uid-old", 1234));
  // sessionId starts from the flags registered for the object name: 3 for QX:TxtMsg, 7 once a
  // mention is added, and 0 for an unregistered name. The user list travels for types 2 and 3 and
  // is dropped for types 1 and 4, although every case supplies two users.
  const struct {
    const char* object_name;
    int32_t type;
    bool mention;
    int64_t session;
    int users;
    bool command_fields;
  } cases[] = {
      {"QX:TxtMsg", 1, false, 3, 0, false}, {"QX:TxtMsg", 1, true, 7, 0, false},
      {"QX:TxtMsg", 2, false, 3, 2, false}, {"QX:TxtMsg", 3, false, 3, 2, false},
      {"QX:TxtMsg", 4, false, 3, 0, false}, {"QX:Unknown", 1, false, 0, 0, false},
      {"QX:Cmd", 3, false, 0, 2, true},     {"QX:Cmd", 2, false, 0, 2, false},
  };
  for (const auto& c : cases) {
    SendMessageArgs a = Text("grp", c.type, 3);
    a.object_name = c.object_name;
    a.mention = c.mention;
    a.user_ids = {"u1", "u2"};
    a.push_text = "push";
    Run<CMessageCommand>(std::move(a), nullptr);
    auto up = Parse("UpStreamMessage", sender_.last().payload);
    EXPECT_EQ(IntField(*up, "sessionId"), c.session) << c.object_name;
    EXPECT_EQ(RepeatedCount(*up, "users"), c.users) << c.type;
    EXPECT_EQ(StrField(*up, "pushText"), "push");
    // Presence is tested apart from value here: appData must be absent when the caller gave none,
    // while i9 must be written even though it is 0.
    EXPECT_FALSE(HasField(*up, "appData"));
    EXPECT_TRUE(HasField(*up, "i9"));
    EXPECT_EQ(IntField(*up, "i9"), 0);
    EXPECT_EQ(HasField(*up, "msgUid"), c.command_fields) << c.object_name << c.type;
    if (c.command_fields) {
      EXPECT_EQ(StrField(*up, "msgUid"), "uid-old");
      EXPECT_EQ(IntField(*up, "sendTime"), 1234);
    }
  }
}

TEST_F(CommandsTest, AcknowledgementTimeTextAndClockOffset) {
  // Covers a time in seconds, one in milliseconds, the second success code and an empty text,
  // which falls back to the current time. The time-out case also carries a readable time, to show
  // that a failure ignores it.
  const struct {
    int code;
    const char* text;
    int64_t server_ms;  // 0: none, the time is now
    bool success;
  } cases[] = {
      {0, "1700000123", 1700000123000, true},
      {0, "1700000123456", 1700000123456, true},
      {rc::kAcceptedWithNotice, "1700000124", 1700000124000, true},
      {0, "", 0, true},
      {rc::kResponseTimeout, "1700000125", 0, false},
  };
  for (const auto& c : cases) {
    // The marker -1 is put back for each case, so an offset left alone can be told from one
    // computed as now_ minus the server time.
    client_.SetClockOffset(-1);
    const int64_t local_id = SaveSending("peer");
    ASSERT_GT(local_id, 0);
    SendOutcome out;
    SendMessageArgs a = Text("peer", 1, 3);
    a.local_id = local_id;
    Run<CMessageCommand>(std::move(a), Record(&out));
    // The uid is built from the row id, so each case writes a different messageUid and a value
    // left by an earlier case cannot pass the check.
    sender_.FinishLast(c.code, c.text, "", "uid-" + std::to_string(local_id));
    ASSERT_EQ(out.calls, 1);
    EXPECT_EQ(out.code, c.code) << c.text;
    VeskIM::Message stored;
    ASSERT_TRUE(store_.GetMessage(local_id, &stored));
    if (c.success) {
      const int64_t expect = c.server_ms != 0 ? c.server_ms : now_;
      EXPECT_EQ(out.time, expect) << c.text;
      EXPECT_EQ(stored.status, VeskIM::kSentSent);
      EXPECT_EQ(stored.sentTime, expect);
      EXPECT_EQ(stored.messageUid, out.uid);
      EXPECT_EQ(client_.clock_offset(), c.server_ms != 0 ? now_ - c.server_ms : -1) << c.text;
    } else {
      EXPECT_EQ(stored.status, VeskIM::kSentFailed);
      // A failed send reports the row's original send time rather than the current or the server
      // time.
      EXPECT_EQ(out.time, kStartMsForLocal);
      EXPECT_EQ(client_.clock_offset(), -1);
    }
  }
}

TEST_F(CommandsTest, AcknowledgementsOfOneReadSettleInOneCommitAndReportAfterIt) {
  std::vector<int64_t> ids;
  // The vector gets its full size at once because the callbacks hold pointers to its elements;
  // growing it later would leave them dangling.
  std::vector<SendOutcome> outs(3);
  for (SendOutcome& out : outs) {
    ids.push_back(SaveSending("peer"));
    SendMessageArgs a = Text("peer", 1, 3);
    a.local_id = ids.back();
    Run<CMessageCommand>(std::move(a), Record(&out));
  }
  const std::string sent_rows =
      "SELECT COUNT(*) FROM QXT_MESSAGE WHERE send_status=" + std::to_string(VeskIM::kSentSent);
  // Opens the bracket that the sync puts around one read from the connection. Results arriving
  // before OnReadEnd are gathered, which is why neither the callbacks nor the row count may show
  // them yet.
  sync_.OnReadBegin();
  for (int i = 0; i < 3; ++i) sender_.Finish(i, 0, "1700000123", "", "uid-" + std::to_string(i));
  // Settled in one transaction, still open; nothing reported yet.
  for (const SendOutcome& out : outs) EXPECT_EQ(out.calls, 0);
  EXPECT_EQ(QueryInt(sent_rows), 0);
  // Once this returns the three rows count as sent and each callback has run once, so the caller
  // hears of success when the store already agrees with it.
  sync_.OnReadEnd();
  EXPECT_EQ(QueryInt(sent_rows), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outs[i].calls, 1);
    EXPECT_EQ(outs[i].code, 0);
    EXPECT_EQ(outs[i].uid, "uid-" + std::to_string(i));
    EXPECT_EQ(outs[i].time, 1700000123000);
  }
}

TEST_F(CommandsTest, FailuresBeforeSendingReachTheListenerWithoutTraffic) {
  // Makes BuildRequest stop with kNotInitialized before Prepare is called. This is one of the two
  // codes it logs, hence the log check below.
  ctx_.schema_loaded = [] { return false; };
  VeskCloud::testing::LogRecorder log;
  SendOutcome out;
  Run<CMessageCommand>(Text("peer", 1, 3), Record(&out));
  EXPECT_EQ(out.code, rc::kNotInitialized);
  EXPECT_TRUE(log.Has("P-code-C;;;send_msg;;;33001"));
  // With no function set, SchemaLoaded answers true again, so the refusals that follow come from
  // the commands' own checks on the conversation type.
  ctx_.schema_loaded = nullptr;

  std::vector<int> codes;
  auto history = [&codes](int code, const std::vector<SyncedMessage>&, int64_t, bool) {
    codes.push_back(code);
  };
  Run<CHistoryCommand>("room", VeskIM::kConversationChatroom, 0, 10, history);
  Run<CHistoryCommand>("x", kConversationPrivateRoom, 0, 10, history);
  Run<CCleanHistoryCommand>("room", VeskIM::kConversationChatroom, 0,
                            [&codes](int code, int32_t) { codes.push_back(code); });
  EXPECT_EQ(codes,
            (std::vector<int>{rc::kInvalidArgument, rc::kInvalidArgument, rc::kInvalidArgument}));
  EXPECT_EQ(sender_.size(), 0u);
}

// What became of one launched command: its failure before sending, its
// finish, and when it was freed relative to those.
struct Fate {
  int failed = 0;
  int finished = 0;
  int code = -1;
  int freed = 0;
  int heard_when_freed = -1;  // failures and finishes seen by the destructor
};

// A command with nothing to decode, whose refusal code and QoS are picked by the test. It writes
// what happens into a Fate owned by the test, because the command itself is gone by the time the
// results are read.
class ProbeCommand final : public CCommand {
 public:
  ProbeCommand(Fate* fate, int refuse, int qos)
      : CCommand("probe"), fate_(fate), refuse_(refuse), qos_(qos) {}
  // Notes how many outcomes had been heard at the moment of freeing. A command freed before its
  // outcome would leave 0 here even if the outcome arrived later.
  ~ProbeCommand() override {
    fate_->heard_when_freed = fate_->failed + fate_->finished;
    ++fate_->freed;
  }

 protected:
  int Prepare(Request* out) override {
    if (refuse_ != rc::kOk) return refuse_;
    // QoS 0 goes out as a publish, which the fake sender ends inside the call; any higher value
    // goes out as a query that waits for its answer.
    out->query = qos_ > 0;
    out->topic = "probe";
    out->qos = qos_;
    return rc::kOk;
  }
  void OnFinish() override {
    ++fate_->finished;
    fate_->code = result();
  }
  void OnPrepareFailed(int code) override {
    ++fate_->failed;
    fate_->code = code;
  }

 private:
  Fate* fate_;
  int refuse_;
  int qos_;
};

// Whichever way a launch ends, the command hears one outcome and is freed
// once, after it: at once when it never reaches the sender or the sender
// ends it inside the call, else by whoever holds it when the answer comes or
// when it goes away unanswered.
TEST_F(CommandsTest, ALaunchedCommandHearsOneOutcomeAndIsFreedOnceAfterIt) {
  // kNothing stands for launches that are over when LaunchCommand returns. The other two leave the
  // command waiting in the sender, to be answered or to be destroyed along with it.
  enum class Then { kNothing, kAnswer, kDropSender };
  struct Case {
    const char* name;
    bool schema;
    bool sender;
    int refuse;
    int qos;
    Then then;
    int failed, finished, code, sent;
  } cases[] = {
      {"schema missing", false, true, rc::kOk, 1, Then::kNothing, 1, 0, rc::kNotInitialized, 0},
      {"refused by the command", true, true, rc::kInvalidArgument, 1, Then::kNothing, 1, 0,
       rc::kInvalidArgument, 0},
      {"no sender", true, false, rc::kOk, 1, Then::kNothing, 1, 0, rc::kChannelUnavailable, 0},
      {"QoS 0 publish", true, true, rc::kOk, 0, Then::kNothing, 0, 1, rc::kOk, 1},
      {"answered", true, true, rc::kOk, 1, Then::kAnswer, 0, 1, rc::kOk, 1},
      {"sender gone unanswered", true, true, rc::kOk, 1, Then::kDropSender, 0, 0, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own sender, so its count starts at 0 and it can be destroyed without
    // touching the fixture's.
    auto sender = std::make_unique<testing::FakeSender>();
    // The context is copied so that removing the sender or the schema in one case does not carry
    // over to the next. It is declared outside the launch because a waiting command keeps a
    // pointer to it.
    EngineContext ctx = ctx_;
    ctx.sender = c.sender ? sender.get() : nullptr;
    if (!c.schema) ctx.schema_loaded = [] { return false; };
    Fate fate;
    LaunchCommand(&ctx, std::make_unique<ProbeCommand>(&fate, c.refuse, c.qos));
    EXPECT_EQ(sender->size(), static_cast<size_t>(c.sent));
    const bool ends_in_launch = c.then == Then::kNothing;
    EXPECT_EQ(fate.freed, ends_in_launch ? 1 : 0);
    if (c.then == Then::kAnswer) sender->FinishLast(rc::kOk, "");
    // Destroys the sender and whatever command it still holds. For the unanswered case this is the
    // moment of freeing, with no failure and no finish heard and the code still -1.
    sender.reset();
    EXPECT_EQ(fate.failed, c.failed);
    EXPECT_EQ(fate.finished, c.finished);
    EXPECT_EQ(fate.code, c.code);
    EXPECT_EQ(fate.freed, 1);
    // Expects 1 wherever an outcome was due and 0 for the command dropped unanswered, which proves
    // that the outcome came before the freeing.
    EXPECT_EQ(fate.heard_when_freed, c.failed + c.finished);
  }
}

TEST_F(CommandsTest, NotificationBlockTopicsStatusesAndStore) {
  // With set true the topic follows block (blk or unblk); with set false it is a query whatever
  // block says. Types 1, 5 and 8 use the PPush topics and 2, 3 and 4 the DPush ones. Server code 1
  // answers a query with "blocked", giving code 0 and status 100, but for a set request it is a
  // failure and passes through as code 1.
  const struct {
    int32_t type;
    bool block, set;
    const char* topic;
    int server_code;
    int code;
    int32_t status;
    std::optional<int32_t> stored;
  } cases[] = {
      {1, true, true, "blkPPush", 0, 0, 100, 100},
      {5, false, true, "unblkPPush", 0, 0, 0, 0},
      {8, false, false, "qryPPush", 0, 0, 0, 0},
      {1, false, false, "qryPPush", 1, 0, 100, 100},
      {3, true, true, "blkDPush", 0, 0, 100, 100},
      {2, false, true, "unblkDPush", 0, 0, 0, 0},
      {4, true, false, "qryDPush", 1, 0, 100, 100},
      {3, true, true, "blkDPush", 1, 1, 0, std::nullopt},
      {1, true, false, "qryPPush", rc::kResponseTimeout, rc::kResponseTimeout, 0, std::nullopt},
      {9, true, true, "", 0, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string target = "t" + std::to_string(c.type);
    ASSERT_TRUE(store_.SetDraft(target, c.type, "d"));  // the conversation exists
    // 7 is neither of the statuses a command writes (0 and 100), so finding it afterwards means
    // the row was left alone. Setting it on each pass also clears what an earlier case of the same
    // type stored.
    ASSERT_TRUE(store_.SetBlockStatus(target, c.type, 7));
    int code = -1;
    int32_t status = -1;
    Run<CBlockPushCommand>(target, c.type, c.block, c.set, [&](int k, int32_t s) {
      code = k;
      status = s;
    });
    EXPECT_EQ(sender_.last().topic, c.topic);
    // The conversation id travels in the startTime field of the payload.
    EXPECT_EQ(StrField(*Parse("AddUnpushPeriodI", sender_.last().payload), "startTime"), target);
    sender_.FinishLast(c.server_code, "");
    EXPECT_EQ(code, c.code) << c.topic << " " << c.server_code;
    EXPECT_EQ(status, c.status) << c.topic << " " << c.server_code;
    EXPECT_EQ(QueryInt("SELECT block_status FROM QXT_CONVERSATION WHERE target_id='" + target +
                       "' AND category_id=" + std::to_string(c.type)),
              c.stored.value_or(7))
        << c.topic << " " << c.server_code;
  }
}

TEST_F(CommandsTest, YesNoStatusMappings) {
  // The two commands read the server's 0 and 1 in opposite ways: 0 means listed for the blacklist,
  // while 1 means blocked for the message blocker. Both values are answers, so the listener gets
  // code 0. Any other code, here 30003, is passed on with the status for "not listed" or "not
  // blocked".
  const struct {
    bool blacklist;
    int server;
    int code;
    int32_t status;
  } cases[] = {
      {true, 0, 0, kBlacklistStatusListed},
      {true, 1, 0, kBlacklistStatusNotListed},
      {true, 30003, 30003, kBlacklistStatusNotListed},
      {false, 1, 0, kBlockerStatusBlocked},
      {false, 0, 0, 0},
      {false, 30003, 30003, 0},
  };
  for (const auto& c : cases) {
    int code = -1;
    int32_t status = -1;
    auto l = [&](int k, int32_t s) {
      code = k;
      status = s;
    };
    if (c.blacklist) {
      Run<CBlacklistStatusCommand>("u", l);
      EXPECT_EQ(sender_.last().topic, "blackStat");
    } else {
      Run<CGetMessageBlockerStatusCommand>("u", l);
      EXPECT_EQ(sender_.last().topic, "blockStat");
    }
    sender_.FinishLast(c.server, "");
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(status, c.status);
  }
}

// A GetBlockerO answer: one AddUnpushPeriodI entry (field 1, length-
// delimited) per id.
std::string BlockerList(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    const std::string entry = Build("AddUnpushPeriodI", {{"startTime", id}});
    // The key byte is the field number shifted left by 3, plus wire type 2 for length-delimited
    // data: 1 * 8 + 2 = 0x0a.
    out += '\x0a';
    // A single length byte is enough for entries shorter than 128 bytes. Longer ids would need the
    // length written as a varint of several bytes.
    out += static_cast<char>(entry.size());
    out += entry;
  }
  return out;
}

// Each simple request, as the topic table gives it: topic, target, the whole
// request, and what the listener hears of a success answer and of a failure.
TEST_F(CommandsTest, SimpleRequestsSendTheirRowAndReportTheirAnswer) {
  // One set of arguments serves every request, and each row takes from it what its topic needs.
  // Number 7 becomes the page of setUserStatus, for example, while getUserStatus sends page 0
  // regardless and puts "t-1" in the target.
  const SimpleArgs args{.text = "t-1", .second = "t-2", .number = 7, .ids = {"u1", "u2"}};
  using F = std::vector<PayloadField>;
  const std::string no_answer;
  struct Case {
    SimpleRequest request;
    const char* topic;
    const char* target;
    std::string request_bytes;
    std::string answer;
    const char* heard;  // the text or ids on success; "" for a status
  } cases[] = {
      {SimpleRequest::kUploadToken, "qnTkn", "",
       Build("DownUserExtendO", F{{"nothing", int64_t{7}}}),
       Build("QNupTokenO", {{"deadline", int64_t{1}}, {"token", "tok"}}), "tok"},
      {SimpleRequest::kDownloadUrl, "qnUrl", "",
       Build("UpStreamMessage",
             F{{"sessionId", int64_t{7}}, {"classname", "t-1"}, {"content", "t-2"}}),
       Build("AddUnpushPeriodI", {{"startTime", "http://u"}}), "http://u"},
      {SimpleRequest::kVoipKey, "qryVoipK", "",
       Build("UpStreamMessage",
             F{{"sessionId", int64_t{7}}, {"classname", "t-1"}, {"content", "t-2"}}),
       Build("AddUnpushPeriodI", {{"startTime", "key"}}), "key"},
      {SimpleRequest::kUserStatus, "getUserStatus", "t-1",
       Build("ChannelInfosI", F{{"page", int64_t{0}}}),
       Build("AddUnpushPeriodI", {{"startTime", "online"}}), "online"},
      {SimpleRequest::kAddBlacklist, "addBlack", "",
       Build("AddUnpushPeriodI", F{{"startTime", "t-1"}}), no_answer, ""},
      {SimpleRequest::kRemoveBlacklist, "rmBlack", "",
       Build("AddUnpushPeriodI", F{{"startTime", "t-1"}}), no_answer, ""},
      {SimpleRequest::kSetUserStatus, "setUserStatus", "",
       Build("ChannelInfosI", F{{"page", int64_t{7}}}), no_answer, ""},
      {SimpleRequest::kSubscribeUserStatus, "subUserStatus", "",
       Build("ChannelInvitationI", F{{"users", "u1"}, {"users", "u2"}}), no_answer, ""},
      {SimpleRequest::kAddMessageBlocker, "addBlock", "",
       Build("AddUnpushPeriodI", F{{"startTime", "t-1"}, {"period", int64_t{7}}}), no_answer, ""},
      {SimpleRequest::kRemoveMessageBlocker, "rmBlock", "",
       Build("AddUnpushPeriodI", F{{"startTime", "t-1"}}), no_answer, ""},
      {SimpleRequest::kRemoveRemoteConversation, "delRelation", "t-1",
       Build("ChannelInfosI", F{{"page", int64_t{7}}}), no_answer, ""},
      {SimpleRequest::kBlacklist, "getBlack", "", Build("ChannelInfosI", F{{"page", int64_t{0}}}),
       Build("ChannelInvitationI", {{"users", "a"}, {"users", "b"}}), "a\nb"},
      {SimpleRequest::kMessageBlockers, "getBlock", "",
       Build("ChannelInfosI", F{{"page", int64_t{0}}}), BlockerList({"x", "y"}), "x\ny"},
  };
  // Ties this list to the request table, so a row added there without a case here fails the test
  // at once.
  ASSERT_EQ(std::size(cases), std::size(kSimpleRequests));
  for (const Case& c : cases) {
    const SimpleRow& row = RowOf(c.request);
    SCOPED_TRACE(row.tag);
    // Each request runs twice, first with its success answer and then with a failure code, for
    // which the listener must get that code and an empty text.
    for (const int server : {rc::kOk, 21503}) {
      int code = -1;
      // This marker is not an expected answer, so a listener that was not called is not mistaken
      // for one that heard an empty text.
      std::string heard = "(none)";
      // The answer kind in the row decides which command class carries the request. A row whose
      // kind is changed is launched through another class here without any edit to the cases.
      switch (row.answer) {
        case AnswerKind::kText:
          Run<CTextAnswerCommand>(c.request, args, [&](int k, const std::string& t) {
            code = k;
            heard = t;
          });
          break;
        case AnswerKind::kIdList:
          // The id list listener takes the text first and the code second, the reverse of the text
          // answer listener above.
          Run<CIdListCommand>(c.request, args, [&](const std::string& t, int k) {
            code = k;
            heard = t;
          });
          break;
        case AnswerKind::kStatus:
          Run<CSimpleStatusCommand>(c.request, args, [&](int k) {
            code = k;
            heard = "";
          });
          break;
      }
      const auto sent = sender_.last();
      EXPECT_TRUE(sent.query);
      EXPECT_EQ(sent.topic, c.topic);
      EXPECT_EQ(sent.target, c.target);
      EXPECT_EQ(sent.payload, c.request_bytes);
      sender_.FinishLast(server, "", server == rc::kOk ? c.answer : no_answer);
      EXPECT_EQ(code, server);
      EXPECT_EQ(heard, server == rc::kOk ? c.heard : "");
    }
  }
}

TEST_F(CommandsTest, AnswersAreDecodedForTheirListeners) {
  std::string text;
  // The number goes out in the "nothing" field. Of the answer, only the token reaches the
  // listener; the deadline does not.
  Run<CTextAnswerCommand>(SimpleRequest::kUploadToken, SimpleArgs{.number = 2},
                          [&](int, const std::string& t) { text = t; });
  EXPECT_EQ(sender_.last().topic, "qnTkn");
  EXPECT_EQ(IntField(*Parse("DownUserExtendO", sender_.last().payload), "nothing"), 2);
  sender_.FinishLast(0, "", Build("QNupTokenO", {{"deadline", int64_t{1}}, {"token", "tok"}}));
  EXPECT_EQ(text, "tok");

  std::string ids;
  int code = -1;
  Run<CIdListCommand>(SimpleRequest::kBlacklist, SimpleArgs{}, [&](const std::string& s, int k) {
    ids = s;
    code = k;
  });
  sender_.FinishLast(0, "", Build("ChannelInvitationI", {{"users", "a"}, {"users", "b"}}));
  EXPECT_EQ(ids, "a\nb");
  EXPECT_EQ(code, 0);

  int32_t total = -1;
  std::vector<ChatroomMember> members;
  Run<CQueryChatroomInfoCommand>("room", 5, 2,
                                 [&](int, int32_t t, const std::vector<ChatroomMember>& m) {
                                   total = t;
                                   members = m;
                                 });
  auto q = Parse("ChannelInfosI", sender_.last().payload);
  // The member count is sent as page and the order as number, so 5 and 2 must not change places.
  EXPECT_EQ(IntField(*q, "page"), 5);
  EXPECT_EQ(IntField(*q, "number"), 2);
  auto info = NewPayload("ChatroomInfoO");
  SetPayloadField(*info, "userTotalNums", int64_t{3});
  // userInfos is a repeated message field, so its entry is added through reflection and then
  // filled. The entry's token comes back as the member's user id and its deadline as the join
  // time.
  auto* u = info->GetReflection()->AddMessage(info.get(),
                                              info->GetDescriptor()->FindFieldByName("userInfos"));
  SetPayloadField(*u, "token", "alice");
  SetPayloadField(*u, "deadline", int64_t{99});
  std::string bytes;
  ASSERT_EQ(EncodePayload(*info, &bytes), PayloadStatus::kOk);
  sender_.FinishLast(0, "", bytes);
  // The total is read from the answer and not counted from the list: 3 users are reported although
  // one member is listed.
  EXPECT_EQ(total, 3);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].user_id, "alice");
  EXPECT_EQ(members[0].join_time, 99);
}

TEST_F(CommandsTest, RemoteHistoryStoresPageAndMarksReadBoundary) {
  // The type is registered as counted on purpose, so the unread check at the end of each case
  // shows that history leaves the count alone even for such a type.
  types_.RegisterFlags("QX:TxtMsg", kRegisteredStored | kRegisteredCounted);
  const std::string me = testing::kMe;
  // The first entry of a page sets the read boundary. For p1 it is incoming at 200, so the
  // outgoing message at 150 is read and the one at 300 is merely sent. For p2 it is outgoing at
  // 100, and a reply stored at 500 proves it was read. For p3 no later reply is in the store
  // beforehand, and the one at 200 in the same page does not count.
  const struct {
    const char* peer;
    bool reply_stored_before;
    std::vector<Down> page;
    std::vector<int32_t> statuses;  // send status of each outgoing entry, in order
  } cases[] = {
      // First met is incoming at 200: outgoing at or before 200 become read.
      {"p1",
       false,
       {testing::Incoming("p1", 200, "a1"), testing::Outgoing(me, 150, "a2"),
        testing::Outgoing(me, 300, "a3")},
       {VeskIM::kSentRead, VeskIM::kSentSent}},
      // First met is outgoing and a newer reply was already stored.
      {"p2",
       true,
       {testing::Outgoing(me, 100, "b1"), testing::Incoming("p2", 200, "b2")},
       {VeskIM::kSentRead}},
      // First met is outgoing with nothing newer stored: no boundary.
      {"p3",
       false,
       {testing::Outgoing(me, 100, "c1"), testing::Incoming("p3", 200, "c2")},
       {VeskIM::kSentSent}},
  };
  for (const auto& c : cases) {
    // Puts a reply newer than the whole page into the store. It is saved as an ordinary incoming
    // message, which accounts for the single unread message expected for this peer at the end.
    if (c.reply_stored_before) {
      VeskIM::MessageStore::SaveArgs a;
      a.target_id = c.peer;
      a.type = 1;
      a.object_name = "QX:TxtMsg";
      a.content = "r";
      a.sender_id = c.peer;
      a.send_time = 500;
      ASSERT_GT(store_.SaveMessage(a), 0);
    }
    std::vector<SyncedMessage> got;
    int code = -1;
    Run<CHistoryCommand>(c.peer, 1, 0, 20,
                         [&](int k, const std::vector<SyncedMessage>& m, int64_t, bool) {
                           code = k;
                           got = m;
                         });
    EXPECT_EQ(sender_.last().topic, "qryPMsg");
    auto req = Parse("HistoryMsgI", sender_.last().payload);
    EXPECT_EQ(StrField(*req, "targetId"), c.peer);
    EXPECT_EQ(IntField(*req, "count"), 20);
    sender_.FinishLast(0, "", Page(c.page, 555, 1));
    ASSERT_EQ(code, 0) << c.peer;
    ASSERT_EQ(got.size(), c.page.size());
    std::vector<int32_t> listed, stored;
    for (const auto& m : got) {
      EXPECT_GT(m.id, 0);
      // Outgoing entries must also be filed under the peer, not under the current user.
      EXPECT_EQ(m.target_id, c.peer);
      if (!m.sent_by_me) continue;
      listed.push_back(m.send_status);
      // The status is looked up in the store as well as in the list given to the listener, because
      // marking a message read has to reach both.
      VeskIM::Message row;
      ASSERT_TRUE(store_.GetMessage(m.id, &row));
      stored.push_back(row.status);
    }
    EXPECT_EQ(listed, c.statuses) << c.peer;
    EXPECT_EQ(stored, c.statuses) << c.peer;
    // History messages are never counted unread.
    EXPECT_EQ(store_.GetUnreadCount(c.peer, 1), c.reply_stored_before ? 1 : 0) << c.peer;
  }

  int code = -1;
  Run<CHistoryCommand>("p1", 1, 0, 20,
                       [&](int k, const std::vector<SyncedMessage>&, int64_t, bool) { code = k; });
  // Server code 1 is turned into kNothingFound for history instead of being passed on.
  sender_.FinishLast(1, "");
  EXPECT_EQ(code, rc::kNothingFound);
}

TEST_F(CommandsTest, RecallPublishesToTheUserAndSettlesTheLocalCopy) {
  types_.RegisterFlags("QX:RcNtf", 1);
  // On success the reported time is the server's, 1700000300 seconds turned into milliseconds. On
  // a time-out it is the send time the row already had, and the row ends as failed.
  const struct {
    int code;
    const char* time_text;
    int32_t stored_status;
    int64_t reported_time;
  } cases[] = {
      {0, "1700000300", VeskIM::kSentSent, 1700000300000},
      {rc::kResponseTimeout, "", VeskIM::kSentFailed, kStartMsForLocal},
  };
  for (const auto& c : cases) {
    const int64_t local_id = SaveSending("peer");
    RecallArgs a;
    a.object_name = "QX:RcNtf";
    a.content = "{}";
    a.local_id = local_id;
    a.target_id = "peer";
    a.type = 1;
    int code = -1;
    int64_t time = -1;
    std::string uid;
    Run<CRecallMessageCommand>(a, [&](int k, const std::string& u, int64_t t) {
      code = k;
      uid = u;
      time = t;
    });
    const auto& s = sender_.last();
    EXPECT_EQ(s.topic, "recallMsg");
    // The recall is addressed to the current user's own id, although the arguments name "peer" as
    // the conversation.
    EXPECT_EQ(s.target, testing::kMe);
    EXPECT_EQ(s.qos, 1);
    // The 1 is the flag value registered for QX:RcNtf at the top of the test.
    EXPECT_EQ(IntField(*Parse("UpStreamMessage", s.payload), "sessionId"), 1);
    EXPECT_FALSE(HasField(*Parse("UpStreamMessage", s.payload), "pushText"));
    sender_.FinishLast(c.code, c.time_text, "", c.code == 0 ? "rc-uid" : "");
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(time, c.reported_time);
    VeskIM::Message row;
    ASSERT_TRUE(store_.GetMessage(local_id, &row));
    EXPECT_EQ(row.status, c.stored_status);
  }
}

TEST_F(CommandsTest, JoinPullsAndQuitStopsChatroomWork) {
  int code = -1;
  Run<CJoinChatroomCommand>("room", 10, false, false, [&](int k) { code = k; });
  EXPECT_EQ(sender_.last().topic, "joinChrm");
  EXPECT_EQ(sender_.last().target, "room");
  sender_.FinishLast(0, "");
  EXPECT_EQ(code, 0);
  // The pull is sent by the success of the join, so it becomes the last request once the join has
  // been answered. Without resume it starts from time 0 and asks for the caller's count of 10.
  EXPECT_EQ(sender_.last().topic, "chrmPull");
  auto pull = Parse("ChrmPullMsg", sender_.last().payload);
  EXPECT_EQ(IntField(*pull, "syncTime"), 0);
  EXPECT_EQ(IntField(*pull, "count"), 10);

  Run<CJoinChatroomCommand>("room2", -1, true, false, [&](int k) { code = k; });
  // Passing existing as true selects a different join topic; the rest of the launch is the same.
  EXPECT_EQ(sender_.last().topic, "joinChrmR");
  const size_t before = sender_.size();
  sender_.FinishLast(0, "");
  EXPECT_EQ(sender_.size(), before);  // a negative count pulls nothing

  Run<CQuitChatroomCommand>("room", [&](int k) { code = k; });
  EXPECT_EQ(sender_.last().topic, "exitChrm");
}

TEST_F(CommandsTest, HistoryHasMoreWhenHasMsgIsOne) {
  const struct {
    int32_t has_msg;
    bool more;
  } cases[] = {{1, true}, {0, false}};
  int n = 0;
  for (const auto& c : cases) {
    // Both flags start as the opposite of what is expected, so a listener that is not called fails
    // the check.
    bool remote_more = !c.more, room_more = !c.more;
    Run<CHistoryCommand>(
        "peer", 1, 0, 20,
        [&](int, const std::vector<SyncedMessage>&, int64_t, bool more) { remote_more = more; });
    // n goes into both the time and the uid, giving "h0" at 100 and then "h1" at 101. Without it
    // the second pass would deliver the same message again.
    sender_.FinishLast(
        0, "", Page({testing::Incoming("peer", 100 + n, "h" + std::to_string(n))}, 5, c.has_msg));
    Run<CChatroomHistoryCommand>(
        "room", 0, 10, 0,
        [&](int, const std::vector<SyncedMessage>&, int64_t, bool more) { room_more = more; });
    Down d = testing::Incoming("carol", 200 + n, "c" + std::to_string(n));
    // A chatroom message names its room in group, while "carol" is the sender, so type and group
    // both have to be set on top of what Incoming builds.
    d.type = VeskIM::kConversationChatroom;
    d.group = "room";
    sender_.FinishLast(0, "", Page({d}, 5, c.has_msg));
    EXPECT_EQ(remote_more, c.more) << c.has_msg;
    EXPECT_EQ(room_more, c.more) << c.has_msg;
    ++n;
  }
}

TEST_F(CommandsTest, ChatroomHistoryGivesStoredMessagesTheirStoredId) {
  Down d = testing::Incoming("carol", 300, "room-uid", kMsgStored);
  d.type = VeskIM::kConversationChatroom;
  d.group = "room";
  // The first delivery comes through a room pull, which stores the message and gives it a row id.
  // The history answer below repeats the same message with the same uid.
  sync_.PullChatroom("room", 0, false);
  sender_.FinishLast(0, "", Page({d}, 300, 0));
  ASSERT_EQ(listener_.items().size(), 1u);
  const int64_t stored_id = listener_.items()[0].message.id;
  ASSERT_GT(stored_id, 0);
  std::vector<SyncedMessage> got;
  Run<CChatroomHistoryCommand>(
      "room", 0, 10, 0, [&](int, const std::vector<SyncedMessage>& m, int64_t, bool) { got = m; });
  sender_.FinishLast(0, "", Page({d}, 300, 0));
  ASSERT_EQ(got.size(), 1u);
  // The id must be that of the existing row, so a message met again in history is matched to its
  // stored copy.
  EXPECT_EQ(got[0].id, stored_id);
}

TEST_F(CommandsTest, JoinWithResumePullsFromTheLaterOfStoredAndPulled) {
  Down d = testing::Incoming("carol", 700, "r-700", kMsgStored);
  d.type = VeskIM::kConversationChatroom;
  d.group = "room";
  // The resume point is the later of the newest stored message and the last pull time: 700 against
  // nothing gives 700, and 700 against 800 gives 800. When a point is known the count becomes 0;
  // when none is known the pull starts from 0 with the caller's 10.
  const struct {
    const char* what;
    bool pulled_before;  // a pull answered with time 800 before the join
    bool stored_before;  // a room message at 700 stored before the join
    int64_t from;
    int64_t count;
  } cases[] = {
      {"nothing known: the caller's count from 0", false, false, 0, 10},
      {"stored message only", false, true, 700, 0},
      {"pull time beyond the stored message", true, true, 800, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case uses a fresh room, since times pulled or stored for an earlier one would shift the
    // starting point.
    const std::string room = "room" + std::to_string(n++);
    if (c.stored_before || c.pulled_before) {
      sync_.PullChatroom(room, 0, false);
      Down m = d;
      m.group = room;
      // The uid contains the room name, so the message of one case is not taken for a repeat of
      // another's.
      m.uid = room + "-msg";
      // The page's time is 0 unless a pull time is wanted, which leaves the stored message at 700
      // as the one known point in the second case.
      sender_.FinishLast(0, "",
                         Page(c.stored_before ? std::vector<Down>{m} : std::vector<Down>{},
                              c.pulled_before ? 800 : 0, 0));
    }
    int code = -1;
    Run<CJoinChatroomCommand>(room, 10, false, /*resume=*/true, [&](int k) { code = k; });
    sender_.FinishLast(0, "");
    EXPECT_EQ(code, 0) << c.what;
    // The join itself is also recorded by the sender, so the topic is checked first; the payload
    // below can be read as a ChrmPullMsg only if the pull followed.
    ASSERT_EQ(sender_.last().topic, "chrmPull") << c.what;
    auto pull = Parse("ChrmPullMsg", sender_.last().payload);
    EXPECT_EQ(IntField(*pull, "syncTime"), c.from) << c.what;
    EXPECT_EQ(IntField(*pull, "count"), c.count) << c.what;
  }
}

}  // namespace
}  // namespace VeskCloud
