// Drives the built imserver as clients would: routing, paged pulls, the
// own-message echo, persistence, chatrooms, blacklists, recall, user status
// and settings pushes, and the smaller queries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chatcore/protocol/payload_codec.h"
#include "chatcore/protocol/testing/vmtp_test_client.h"
#include "chatcore/protocol/vmtp_constants.h"
#include "testing/imserver_process.h"
#include "tools/imserver/imserver_codes.h"

namespace imserver {
namespace {

using google::protobuf::Message;
using lumora::testing::ImServerProcess;
using VeskCloud::testing::Incoming;
using VeskCloud::testing::VmtpTestClient;
using Fields = std::vector<std::pair<const char*, VeskCloud::PayloadValue>>;

// Plays several clients against a real service process and checks what each of them receives. A
// test calls Start, signs clients in by token, and uses Send for publishes and Ask for queries,
// which wait for the ack with the same message id. Make and Read translate between payload bytes
// and messages looked up by type name, so SetUp loads the schema first. The expectations lean on
// this users file: three users, group g1 without carol, quiet hours for alice and one setting for
// bob.
constexpr char kUsers[] = R"({"appKey": "k1",
  "users": [{"token": "t-alice", "userId": "alice",
             "quietHours": {"startTime": "22:00:00", "period": 480}},
            {"token": "t-bob", "userId": "bob"}, {"token": "t-carol", "userId": "carol"}],
  "groups": [{"id": "g1", "members": ["alice", "bob"]}],
  "publicServices": [{"id": "mp-news", "name": "News", "type": "mp", "time": 1700000000000},
                     {"id": "mc-help", "name": "Help", "type": "mc", "time": 1700000005000}],
  "settings": [{"userId": "bob", "targetId": "alice", "type": 1, "key": "top", "value": "1"}]})";

// Object-name flags as a client registers them: stored and counted.
constexpr std::int64_t kStoredCounted = 3;

// Builds and encodes a message by its type name. Integers are passed as std::int64_t and texts as
// std::string, the two forms used for a PayloadValue here. An unknown type fails the test and
// yields empty bytes; a field that cannot be set is reported by name.
std::string Make(const char* type, const Fields& fields) {
  auto m = VeskCloud::NewPayload(type);
  EXPECT_NE(m, nullptr) << type;
  if (!m) return {};
  for (const auto& [name, value] : fields)
    EXPECT_EQ(VeskCloud::SetPayloadField(*m, name, value), VeskCloud::PayloadStatus::kOk) << name;
  std::string out;
  EXPECT_EQ(VeskCloud::EncodePayload(*m, &out), VeskCloud::PayloadStatus::kOk) << type;
  return out;
}

// A decoding error is recorded without stopping the test, so callers that go on to use the result
// check it for null.
std::unique_ptr<Message> Read(const char* type, const std::string& bytes) {
  std::unique_ptr<Message> m;
  EXPECT_EQ(VeskCloud::DecodePayload(type, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     bytes.size(), &m),
            VeskCloud::PayloadStatus::kOk)
      << type;
  return m;
}

// The field must exist in the message type: FindFieldByName gives null for an unknown name, and
// the reflection call cannot take that.
std::string S(const Message& m, const char* name) {
  return m.GetReflection()->GetString(m, m.GetDescriptor()->FindFieldByName(name));
}

// Widens 32-bit fields so that callers compare in one type. Reflection aborts on a getter of the
// wrong width, so the type is looked at first; fields that are neither 32-bit nor 64-bit signed
// integers must not be read with this.
std::int64_t I(const Message& m, const char* name) {
  const auto* f = m.GetDescriptor()->FindFieldByName(name);
  if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_INT32)
    return m.GetReflection()->GetInt32(m, f);
  return m.GetReflection()->GetInt64(m, f);
}

// The text is put into the JSON unescaped, so it must not contain quotes or backslashes.
std::string Text(const std::string& text, std::int64_t flags = kStoredCounted) {
  return Make("UpStreamMessage", {{"sessionId", flags},
                                  {"classname", std::string("QX:TxtMsg")},
                                  {"content", "{\"content\":\"" + text + "\"}"}});
}

// Carries two marks, one for messages received and one for messages sent; a pull returns what is
// newer than them. Sync(0, 0) therefore asks from the beginning. The settings pull uses the first
// mark for a version instead of a time.
std::string Sync(std::int64_t received, std::int64_t sent) {
  return Make("SyncRequestMsg",
              {{"syncTime", received}, {"ispolling", std::int64_t{0}}, {"syncSend", sent}});
}

// The list of a HistoryMessagesO answer, with syncTime and hasMsg.
struct Listing {
  std::vector<std::unique_ptr<Message>> list;
  std::int64_t sync_time = 0;
  // Stays -1 when the answer could not be decoded, so it cannot be mistaken for a real 0 or 1.
  std::int64_t has_msg = -1;
};

Listing ReadListing(const std::string& bytes) {
  Listing out;
  auto h = Read("HistoryMessagesO", bytes);
  if (!h) return out;
  const auto* f = h->GetDescriptor()->FindFieldByName("list");
  for (int i = 0; i < h->GetReflection()->FieldSize(*h, f); ++i) {
    // The entries belong to the decoded answer, which is destroyed on return, so each is copied
    // into a message of its own.
    std::unique_ptr<Message> copy(h->GetReflection()->GetRepeatedMessage(*h, f, i).New());
    copy->CopyFrom(h->GetReflection()->GetRepeatedMessage(*h, f, i));
    out.list.push_back(std::move(copy));
  }
  out.sync_time = I(*h, "syncTime");
  out.has_msg = I(*h, "hasMsg");
  return out;
}

class ImServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { VeskCloud::LoadPayloadSchema(); }

  // Called by each test rather than by SetUp, because the flags differ from test to test and the
  // restart test starts the service twice.
  void Start(std::vector<std::string> extra = {}) {
    ImServerProcess::Options o;
    o.users_json = kUsers;
    o.extra_args = std::move(extra);
    std::string error;
    ASSERT_TRUE(server_.Start(o, &error)) << error;
  }

  // The link lasts as long as the returned client, so a test that wants a user online has to keep
  // the pointer.
  std::unique_ptr<VmtpTestClient> SignIn(const std::string& token) {
    auto c = std::make_unique<VmtpTestClient>(server_.vmtp_port());
    EXPECT_TRUE(c->connected());
    EXPECT_TRUE(c->SignIn(token)) << token;
    return c;
  }

  // Sends and returns the PUBACK.
  Incoming Send(VmtpTestClient& c, const std::string& topic, const std::string& target,
                const std::string& payload) {
    // A missing ack fails the test, but an empty Incoming is still returned so that the caller can
    // go on.
    const std::uint16_t id = c.Publish(topic, target, payload);
    auto ack = c.WaitForAck(VeskCloud::kVmtpPubAck, id);
    EXPECT_TRUE(ack.has_value()) << topic;
    return ack.value_or(Incoming{});
  }

  Incoming Ask(VmtpTestClient& c, const std::string& topic, const std::string& target,
               const std::string& payload) {
    // The counterpart of Send for queries: the same matching by message id, with a QUERYACK whose
    // payload holds the answer.
    const std::uint16_t id = c.Query(topic, target, payload);
    auto ack = c.WaitForAck(VeskCloud::kVmtpQueryAck, id);
    EXPECT_TRUE(ack.has_value()) << topic;
    return ack.value_or(Incoming{});
  }

  ImServerProcess server_;
};

TEST_F(ImServiceTest, EveryMessageTopicReachesItsRecipientsAndOnlyThem) {
  Start();
  auto alice = SignIn("t-alice");
  auto bob = SignIn("t-bob");
  auto carol = SignIn("t-carol");
  struct Case {
    const char* topic;
    const char* target;
    int type;
    bool bob_gets;
    bool carol_gets;
    const char* push_target;  // the PUBLISH target the recipients see
  } cases[] = {
      {"ppMsgP", "bob", 1, true, false, "alice"},
      {"ppMsgS", "bob", 1, true, false, "alice"},  // status: pushed, not kept
      {"pcMsgP", "bob", 5, true, false, "alice"},
      {"prMsgP", "carol", 12, false, true, "alice"},
      {"pmpMsgN", "mp-news", 8, false, false, ""},
      {"pgMsgP", "g1", 3, true, false, "g1"},         // listed group: its members
      {"pdMsgP", "d-open", 2, true, true, "d-open"},  // unlisted: every user
  };
  // Each topic is sent by alice, and both other users are checked for it, so a message that leaks
  // to the wrong user fails as surely as a lost one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    Incoming ack = Send(*alice, c.topic, c.target, Text(c.topic));
    EXPECT_EQ(ack.status, kStatusOk);
    EXPECT_FALSE(ack.uid.empty());
    // Seconds as ten digits and the milliseconds apart.
    EXPECT_EQ(std::to_string(ack.time).size(), 10u);
    // The ack splits the time in two: 1700000000 and 250 stand for 1700000000250 ms, the value
    // that dataTime below must equal.
    EXPECT_LT(ack.millis, 1000);
    for (auto [client, gets] : {std::pair{bob.get(), c.bob_gets}, {carol.get(), c.carol_gets}}) {
      // A push that should come gets 3 seconds. One that should not come costs its full wait, so
      // that wait is kept short.
      auto push = client->WaitFor(VeskCloud::kVmtpPublish, "s_msg", gets ? 3000 : 300);
      ASSERT_EQ(push.has_value(), gets);
      if (!gets) continue;
      // For a private message the target names the sender, as that is the conversation seen from
      // the recipient's side; for a group it is the group itself.
      EXPECT_EQ(push->target, c.push_target);
      auto d = Read("DownStreamMessage", push->payload);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(S(*d, "fromUserId"), "alice");
      EXPECT_EQ(I(*d, "type"), c.type);
      EXPECT_EQ(S(*d, "msgId"), ack.uid);
      EXPECT_EQ(I(*d, "dataTime"), std::int64_t{ack.time} * 1000 + ack.millis);
      // Text used the topic as the message text, so this also shows that the push belongs to the
      // current case.
      EXPECT_EQ(S(*d, "content"), std::string("{\"content\":\"") + c.topic + "\"}");
      // Realtime, stored and counted.
      EXPECT_EQ(I(*d, "status"), 0x31);
      if (c.type == 2 || c.type == 3) {
        EXPECT_EQ(S(*d, "groupId"), c.target);
      }
    }
  }
  // The sender is left out of the recipients, even for the unlisted target that goes to every
  // user.
  EXPECT_EQ(alice->WaitFor(VeskCloud::kVmtpPublish, "", 200), std::nullopt);

  // The status message was pushed but not kept: bob's pull has the others.
  Incoming pull = Ask(*bob, "pullMsg", "", Sync(0, 0));
  Listing l = ReadListing(pull.payload);
  std::vector<std::string> contents;
  for (const auto& m : l.list) contents.push_back(S(*m, "content"));
  // Bob's pull follows the order of sending and leaves out the message to carol and the one to the
  // public account.
  EXPECT_EQ(contents,
            (std::vector<std::string>{"{\"content\":\"ppMsgP\"}", "{\"content\":\"pcMsgP\"}",
                                      "{\"content\":\"pgMsgP\"}", "{\"content\":\"pdMsgP\"}"}));
  EXPECT_EQ(l.has_msg, 1);
}

TEST_F(ImServiceTest, OfflineMessagesArriveInPagesWithHasMsgOnTheLast) {
  // Five messages at two a page make pages of 2, 2 and 1, and the fourth pull finds nothing. Bob
  // signs in after the sending, so the messages can reach him only by pulling.
  Start({"--page-size", "2"});
  auto alice = SignIn("t-alice");
  std::vector<std::string> uids;
  for (int i = 0; i < 5; ++i)
    uids.push_back(Send(*alice, "ppMsgP", "bob", Text(std::to_string(i))).uid);

  auto bob = SignIn("t-bob");
  // In a pull, has_msg is 0 while further pages follow and 1 once the client has caught up. An
  // empty page counts as caught up.
  struct Page {
    std::size_t size;
    std::int64_t has_msg;
  } pages[] = {{2, 0}, {2, 0}, {1, 1}, {0, 1}};
  std::int64_t mark = 0;
  std::size_t seen = 0;
  for (const Page& p : pages) {
    Listing l = ReadListing(Ask(*bob, "pullMsg", "", Sync(mark, 0)).payload);
    ASSERT_EQ(l.list.size(), p.size);
    EXPECT_EQ(l.has_msg, p.has_msg);
    for (const auto& m : l.list) {
      EXPECT_EQ(S(*m, "msgId"), uids[seen++]);
      EXPECT_EQ(S(*m, "fromUserId"), "alice");
      // The field is absent on a received message, not merely 0, which is why HasField is asked.
      EXPECT_FALSE(
          m->GetReflection()->HasField(*m, m->GetDescriptor()->FindFieldByName("direction")));
      // Times must grow strictly. The mark is a bare time, so if two messages shared one and a
      // page ended between them, the second would be skipped by the next pull.
      EXPECT_GT(I(*m, "dataTime"), mark);
      mark = I(*m, "dataTime");
    }
    if (!l.list.empty()) {
      EXPECT_EQ(l.sync_time, mark);
    }
  }
  EXPECT_EQ(seen, uids.size());

  // The sender's own pull carries them as sent, the peer named as the other
  // side; its send mark skips what it has.
  Listing own = ReadListing(Ask(*alice, "pullMsg", "", Sync(0, 0)).payload);
  // The page size of 2 limits this pull too. In messages that alice sent, fromUserId holds the
  // other side, bob, and direction 1 tells that they went out.
  ASSERT_EQ(own.list.size(), 2u);
  EXPECT_EQ(S(*own.list[0], "fromUserId"), "bob");
  EXPECT_EQ(I(*own.list[0], "direction"), 1);
  // The sent mark is the time of the fifth message, so nothing newer is left, and alice has
  // received nothing either.
  Listing rest = ReadListing(Ask(*alice, "pullMsg", "", Sync(0, mark)).payload);
  EXPECT_TRUE(rest.list.empty());
  EXPECT_EQ(rest.has_msg, 1);
}

TEST_F(ImServiceTest, NotifyModeAnnouncesAndThePullBringsTheMessage) {
  Start({"--delivery", "notify"});
  auto alice = SignIn("t-alice");
  auto bob = SignIn("t-bob");
  Incoming ack = Send(*alice, "ppMsgP", "bob", Text("ring"));
  auto note = bob->WaitFor(VeskCloud::kVmtpPublish, "s_ntf");
  ASSERT_TRUE(note.has_value());
  auto n = Read("NotifyMsg", note->payload);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(I(*n, "type"), 1);
  // The notice carries the time of the message itself, equal to the one in the sender's ack, but
  // not its content.
  EXPECT_EQ(I(*n, "time"), std::int64_t{ack.time} * 1000 + ack.millis);
  // The message must not also be pushed, or the client would get it twice.
  EXPECT_EQ(bob->WaitFor(VeskCloud::kVmtpPublish, "s_msg", 200), std::nullopt);
  Listing l = ReadListing(Ask(*bob, "pullMsg", "", Sync(0, 0)).payload);
  ASSERT_EQ(l.list.size(), 1u);
  EXPECT_EQ(S(*l.list[0], "msgId"), ack.uid);

  // Status messages cannot be pulled, so they are pushed even here.
  Send(*alice, "ppMsgS", "bob", Text("typing"));
  EXPECT_TRUE(bob->WaitFor(VeskCloud::kVmtpPublish, "s_msg").has_value());
}

TEST_F(ImServiceTest, OwnMessageIsEchoedToTheSendersOtherSessionsWithADupAck) {
  Start();
  auto first = SignIn("t-alice");
  auto second = SignIn("t-alice");
  auto bob = SignIn("t-bob");
  const std::string payload = Text("from the phone");
  Incoming ack = Send(*first, "pgMsgP", "g1", payload);

  // The echo keeps the topic, target and payload bytes of the original publish, so the second
  // session sees what the first one sent, marked as a duplicate.
  auto echo = second->WaitFor(VeskCloud::kVmtpPublish, "pgMsgP");
  ASSERT_TRUE(echo.has_value());
  EXPECT_TRUE(echo->dup);
  EXPECT_EQ(echo->qos, 1);
  EXPECT_EQ(echo->target, "g1");
  EXPECT_EQ(echo->payload, payload);
  EXPECT_NE(echo->id, 0);
  // A publish has no place for the message's uid and time, so they follow in a PUBACK with the
  // same message id. With them the second session can store the message under the same identity as
  // the first.
  auto final_ack = second->WaitForAck(VeskCloud::kVmtpPubAck, echo->id);
  ASSERT_TRUE(final_ack.has_value());
  EXPECT_TRUE(final_ack->dup);
  EXPECT_EQ(final_ack->uid, ack.uid);
  EXPECT_EQ(final_ack->time, ack.time);
  EXPECT_EQ(final_ack->millis, ack.millis);
  // The sending session gets no echo of its own.
  EXPECT_EQ(first->WaitFor(VeskCloud::kVmtpPublish, "", 200), std::nullopt);
  EXPECT_TRUE(bob->WaitFor(VeskCloud::kVmtpPublish, "s_msg").has_value());
}

TEST_F(ImServiceTest, SoakSwitchesDropOneAckLoseAPullAndClearTheRealtimeBit) {
  Start();
  auto alice = SignIn("t-alice");
  auto bob = SignIn("t-bob");
  // One PUBACK and one QUERYACK go missing; the requests are still served.
  ASSERT_TRUE(server_.Command("drop-next puback"));
  // Publish is used directly because Send would count the missing ack as a failure.
  std::uint16_t id = alice->Publish("ppMsgP", "bob", Text("lost ack"));
  EXPECT_EQ(alice->WaitForAck(VeskCloud::kVmtpPubAck, id, 300), std::nullopt);
  // What is lost is the ack and not the message: bob still gets it, and the pull further down
  // finds both messages.
  EXPECT_TRUE(bob->WaitFor(VeskCloud::kVmtpPublish, "s_msg").has_value());
  // The switch works once, so this PUBACK arrives again.
  EXPECT_EQ(Send(*alice, "ppMsgP", "bob", Text("next")).status, kStatusOk);
  EXPECT_TRUE(bob->WaitFor(VeskCloud::kVmtpPublish, "s_msg").has_value());
  ASSERT_TRUE(server_.Command("drop-next queryack"));
  id = bob->Query("pullMsg", "", Sync(0, 0));
  EXPECT_EQ(bob->WaitForAck(VeskCloud::kVmtpQueryAck, id, 300), std::nullopt);
  EXPECT_EQ(ReadListing(Ask(*bob, "pullMsg", "", Sync(0, 0)).payload).list.size(), 2u);
  // "none" disarms an armed drop.
  ASSERT_TRUE(server_.Command("drop-next queryack"));
  ASSERT_TRUE(server_.Command("drop-next none"));
  EXPECT_EQ(ReadListing(Ask(*bob, "pullMsg", "", Sync(0, 0)).payload).list.size(), 2u);

  // Pushes lose and regain the realtime bit.
  for (const bool realtime : {false, true}) {
    ASSERT_TRUE(server_.Command(realtime ? "realtime on" : "realtime off"));
    Send(*alice, "ppMsgP", "bob", Text(realtime ? "rt" : "not rt"));
    auto push = bob->WaitFor(VeskCloud::kVmtpPublish, "s_msg");
    ASSERT_TRUE(push.has_value());
    // Bit 0x01 of the status is the realtime bit. The second round checks that it comes back, so
    // the switch leaves no trace.
    EXPECT_EQ((I(*Read("DownStreamMessage", push->payload), "status") & 0x01) != 0, realtime);
  }

  // The next pull gets no answer and its link is closed.
  ASSERT_TRUE(server_.Command("lose-pull"));
  id = bob->Query("pullMsg", "", Sync(0, 0));
  // A lost pull differs from a dropped QUERYACK in that the link is closed as well.
  EXPECT_EQ(bob->WaitForAck(VeskCloud::kVmtpQueryAck, id, 1000), std::nullopt);
  EXPECT_TRUE(bob->WaitClosed());
}

TEST_F(ImServiceTest, MessagesKeptInTheDataFileSurviveARestart) {
  char dir[] = "/tmp/imserver_dataXXXXXX";
  // mkdtemp writes the final name into its argument, so dir has to be a writable array.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string data = std::string(dir) + "/messages.db";
  Start({"--data", data});
  std::vector<std::string> uids;
  {
    // Alice's client lives in this block alone, so her link is gone before the service is stopped.
    auto alice = SignIn("t-alice");
    for (int i = 0; i < 3; ++i) uids.push_back(Send(*alice, "ppMsgP", "bob", Text("kept")).uid);
  }
  // The first process must have ended before the second one opens the same file.
  ASSERT_EQ(server_.Stop(), 0);
  Start({"--data", data});
  auto bob = SignIn("t-bob");
  Listing l = ReadListing(Ask(*bob, "pullMsg", "", Sync(0, 0)).payload);
  std::vector<std::string> got;
  for (const auto& m : l.list) got.push_back(S(*m, "msgId"));
  // The uids come back in the order of sending, so both the messages and their order survive in
  // the file.
  EXPECT_EQ(got, uids);
  // New messages after the restart sort after the old ones.
  auto alice = SignIn("t-alice");
  Incoming later = Send(*alice, "ppMsgP", "bob", Text("after"));
  // Pulls from the time of the last old message. The new one is found only if the clock goes on
  // from the stored times and does not fall behind them.
  Listing next =
      ReadListing(Ask(*bob, "pullMsg", "", Sync(I(*l.list.back(), "dataTime"), 0)).payload);
  ASSERT_EQ(next.list.size(), 1u);
  EXPECT_EQ(S(*next.list[0], "msgId"), later.uid);
  EXPECT_EQ(std::find(uids.begin(), uids.end(), later.uid), uids.end());
  // Ends the service before its file and directory are removed.
  server_.Stop();
  std::remove(data.c_str());
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

TEST_F(ImServiceTest, ChatroomJoinQuitMembersPullsAndHistory) {
  Start();
  auto alice = SignIn("t-alice");
  auto bob = SignIn("t-bob");
  auto carol = SignIn("t-carol");
  const std::string page0 = Make("ChannelInfosI", {{"page", std::int64_t{0}}});

  struct Step {
    VmtpTestClient* who;
    const char* topic;
    const char* room;
    std::uint16_t status;
  } steps[] = {
      {alice.get(), "joinChrmR", "lobby", kStatusChatroomNotFound},  // nothing to join yet
      {alice.get(), "joinChrm", "lobby", kStatusOk},
      {bob.get(), "joinChrmR", "lobby", kStatusOk},
      {bob.get(), "joinChrm", "lobby", kStatusOk},  // joining twice keeps the first join
  };
  // The steps depend on each other: joinChrmR fails until joinChrm has created the room. Bob joins
  // twice, and the member count of 2 further down shows that the second join added nothing.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.topic);
    EXPECT_EQ(Ask(*s.who, s.topic, s.room, page0).status, s.status);
  }

  // Only members may write or pull.
  EXPECT_EQ(Send(*carol, "chatMsg", "lobby", Text("hello?")).status, kStatusNotInChatroom);
  EXPECT_EQ(Ask(*carol, "chrmPull", "lobby",
                Make("ChrmPullMsg", {{"syncTime", std::int64_t{0}}, {"count", std::int64_t{5}}}))
                .status,
            kStatusNotInChatroom);

  std::vector<Incoming> acks;
  for (int i = 0; i < 4; ++i)
    acks.push_back(Send(*alice, "chatMsg", "lobby", Text(std::to_string(i))));
  for (const Incoming& ack : acks) {
    // The pushes are matched to the acks one by one, so this also checks that bob gets the
    // messages in the order of sending.
    auto push = bob->WaitFor(VeskCloud::kVmtpPublish, "s_msg");
    ASSERT_TRUE(push.has_value());
    EXPECT_EQ(push->target, "lobby");
    auto d = Read("DownStreamMessage", push->payload);
    EXPECT_EQ(S(*d, "groupId"), "lobby");
    EXPECT_EQ(I(*d, "type"), 4);
    EXPECT_EQ(S(*d, "msgId"), ack.uid);
  }
  EXPECT_EQ(carol->WaitFor(VeskCloud::kVmtpPublish, "", 200), std::nullopt);

  // Members with their join times, in either order.
  for (std::int64_t order : {1, 2}) {
    // The order travels in "number": 1 lists members by join time, 2 the latest first. In the
    // answer, "token" holds the user id and "deadline" the join time.
    Incoming info = Ask(*bob, "queryChrmI", "lobby",
                        Make("ChannelInfosI", {{"page", std::int64_t{10}}, {"number", order}}));
    auto m = Read("ChatroomInfoO", info.payload);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(I(*m, "userTotalNums"), 2);
    const auto* f = m->GetDescriptor()->FindFieldByName("userInfos");
    ASSERT_EQ(m->GetReflection()->FieldSize(*m, f), 2);
    const Message& first = m->GetReflection()->GetRepeatedMessage(*m, f, 0);
    const Message& second = m->GetReflection()->GetRepeatedMessage(*m, f, 1);
    EXPECT_EQ(S(first, "token"), order == 1 ? "alice" : "bob");
    // The factor -1 turns the comparison round for the descending order. Equal times are allowed,
    // because two joins may fall in the same millisecond.
    EXPECT_LE(I(first, "deadline") * (order == 1 ? 1 : -1),
              I(second, "deadline") * (order == 1 ? 1 : -1));
    EXPECT_GT(I(first, "deadline"), 0);
  }

  // A pull with a count brings the newest ones, oldest first.
  Listing pulled = ReadListing(
      Ask(*bob, "chrmPull", "lobby",
          Make("ChrmPullMsg", {{"syncTime", std::int64_t{0}}, {"count", std::int64_t{2}}}))
          .payload);
  // Four messages were sent and two asked for, so the last two come, the older first. A pull of
  // private messages begins at the oldest instead.
  ASSERT_EQ(pulled.list.size(), 2u);
  EXPECT_EQ(S(*pulled.list[0], "msgId"), acks[2].uid);
  EXPECT_EQ(S(*pulled.list[1], "msgId"), acks[3].uid);
  EXPECT_EQ(pulled.sync_time, I(*pulled.list[1], "dataTime"));

  // Chatroom history, newest first from a time, with more remaining.
  Listing history = ReadListing(Ask(*bob, "qryCHMsg", "",
                                    Make("HistoryMsgI", {{"targetId", std::string("lobby")},
                                                         {"time", I(*pulled.list[1], "dataTime")},
                                                         {"count", std::int64_t{2}},
                                                         {"order", std::int64_t{0}}}))
                                    .payload);
  // The start time is that of the fourth message and is itself excluded, so the third and second
  // come back and the first remains, hence has_msg 1.
  ASSERT_EQ(history.list.size(), 2u);
  EXPECT_EQ(S(*history.list[0], "msgId"), acks[2].uid);
  EXPECT_EQ(S(*history.list[1], "msgId"), acks[1].uid);
  EXPECT_EQ(history.has_msg, 1);

  // After quitting, bob hears nothing more; in notify mode a member gets the
  // chatroom notification with the room id.
  EXPECT_EQ(Ask(*bob, "exitChrm", "lobby", page0).status, kStatusOk);
  EXPECT_EQ(Ask(*carol, "joinChrm", "lobby", page0).status, kStatusOk);
  // Delivery is switched while the service runs, and clients already signed in feel it with the
  // next message.
  ASSERT_TRUE(server_.Command("delivery notify"));
  Incoming last = Send(*alice, "chatMsg", "lobby", Text("after quit"));
  auto note = carol->WaitFor(VeskCloud::kVmtpPublish, "s_ntf");
  ASSERT_TRUE(note.has_value());
  auto n = Read("NotifyMsg", note->payload);
  // Type 2 marks a chatroom notice, where the private message in the notify test had 1, and chrmId
  // says which room to pull.
  EXPECT_EQ(I(*n, "type"), 2);
  EXPECT_EQ(S(*n, "chrmId"), "lobby");
  EXPECT_EQ(I(*n, "time"), std::int64_t{last.time} * 1000 + last.millis);
  EXPECT_EQ(bob->WaitFor(VeskCloud::kVmtpPublish, "", 200), std::nullopt);
}

TEST_F(ImServiceTest, BlacklistRefusesTheSenderUntilRemoved) {
  Start();
  auto alice = SignIn("t-alice");
  auto bob = SignIn("t-bob");
  // The id of the user concerned travels in the startTime field; the blacklist requests share this
  // form.
  const std::string who = Make("AddUnpushPeriodI", {{"startTime", std::string("alice")}});
  // For this query 1 means "not listed" and 0 "listed", the reverse of the block queries in the
  // last test.
  EXPECT_EQ(Ask(*bob, "blackStat", "", who).status, kStatusQueryOther);  // not listed
  EXPECT_EQ(Ask(*bob, "addBlack", "", who).status, kStatusOk);
  EXPECT_EQ(Ask(*bob, "blackStat", "", who).status, kStatusOk);  // listed
  auto list =
      Read("ChannelInvitationI",
           Ask(*bob, "getBlack", "", Make("ChannelInfosI", {{"page", std::int64_t{0}}})).payload);
  ASSERT_NE(list, nullptr);
  const auto* users = list->GetDescriptor()->FindFieldByName("users");
  ASSERT_EQ(list->GetReflection()->FieldSize(*list, users), 1);
  EXPECT_EQ(list->GetReflection()->GetRepeatedString(*list, users, 0), "alice");

  Incoming refused = Send(*alice, "ppMsgP", "bob", Text("let me in"));
  EXPECT_EQ(refused.status, kStatusRejectedByBlacklist);
  // A refused message is given no uid, as it was not stored.
  EXPECT_TRUE(refused.uid.empty());
  EXPECT_EQ(bob->WaitFor(VeskCloud::kVmtpPublish, "", 300), std::nullopt);
  // Shows that the message was not merely held back from the push: a pull does not find it either.
  EXPECT_TRUE(ReadListing(Ask(*bob, "pullMsg", "", Sync(0, 0)).payload).list.empty());
  // The blacklist is bob's: bob still reaches alice.
  EXPECT_EQ(Send(*bob, "ppMsgP", "alice", Text("one way")).status, kStatusOk);

  EXPECT_EQ(Ask(*bob, "rmBlack", "", who).status, kStatusOk);
  EXPECT_EQ(Ask(*bob, "blackStat", "", who).status, kStatusQueryOther);
  EXPECT_EQ(Send(*alice, "ppMsgP", "bob", Text("again")).status, kStatusOk);
  EXPECT_TRUE(bob->WaitFor(VeskCloud::kVmtpPublish, "s_msg").has_value());
}

TEST_F(ImServiceTest, RecallSendsANoticeToThePeerAndOnlyTheSenderMayRecall) {
  Start();
  auto alice = SignIn("t-alice");
  auto bob = SignIn("t-bob");
  auto carol = SignIn("t-carol");
  Incoming sent = Send(*alice, "ppMsgP", "bob", Text("oops"));
  ASSERT_TRUE(bob->WaitFor(VeskCloud::kVmtpPublish, "s_msg").has_value());
  const std::string content = "{\"messageUId\":\"" + sent.uid + "\"}";
  // Takes the content as a parameter so that the refused cases below can differ in nothing else.
  auto recall = [&](const std::string& text) {
    return Make("UpStreamMessage", {{"sessionId", std::int64_t{1}},
                                    {"classname", std::string("QX:RcCmd")},
                                    {"content", text}});
  };
  struct Case {
    VmtpTestClient* who;
    std::string content;
    std::uint16_t status;
  } cases[] = {
      {carol.get(), content, kStatusRecallRefused},  // not hers
      {alice.get(), "{\"messageUId\":\"no-such\"}", kStatusRecallRefused},
      {alice.get(), "not json", kStatusRecallRefused},
  };
  // Someone else's message, an unknown uid and content that is not JSON give the same status. Bob
  // must hear of none of them, which is checked after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(Send(*c.who, "recallMsg", "", recall(c.content)).status, c.status);
  }
  EXPECT_EQ(bob->WaitFor(VeskCloud::kVmtpPublish, "", 200), std::nullopt);

  // The request names alice herself as target, yet the notice has to reach bob. The recipient
  // therefore follows from the recalled message and not from the target of the request.
  Incoming ok = Send(*alice, "recallMsg", "alice", recall(content));
  EXPECT_EQ(ok.status, kStatusOk);
  EXPECT_FALSE(ok.uid.empty());
  auto notice = bob->WaitFor(VeskCloud::kVmtpPublish, "s_msg");
  ASSERT_TRUE(notice.has_value());
  auto d = Read("DownStreamMessage", notice->payload);
  EXPECT_EQ(S(*d, "classname"), "QX:RcCmd");
  EXPECT_EQ(S(*d, "content"), content);
  EXPECT_EQ(S(*d, "fromUserId"), "alice");
  EXPECT_EQ(I(*d, "type"), 1);
  // The recall is a message in its own right: it has a uid of its own, the one in alice's ack,
  // while the uid of the recalled message is inside the content.
  EXPECT_EQ(S(*d, "msgId"), ok.uid);
}

TEST_F(ImServiceTest, RecallIsEchoedToTheSendersOtherSessionsWithADupAck) {
  Start();
  auto alice = SignIn("t-alice");
  auto other = SignIn("t-alice");
  // The returned client is dropped at once, so bob is offline again and the echo does not depend
  // on him.
  SignIn("t-bob");
  Incoming sent = Send(*alice, "ppMsgP", "bob", Text("oops"));
  // Takes the echo of the original message first; the one awaited below is that of the recall.
  ASSERT_TRUE(other->WaitFor(VeskCloud::kVmtpPublish, "ppMsgP").has_value());
  const std::string notice =
      Make("UpStreamMessage", {{"sessionId", std::int64_t{1}},
                               {"classname", std::string("QX:RcCmd")},
                               {"content", "{\"messageUId\":\"" + sent.uid + "\"}"}});
  Incoming ok = Send(*alice, "recallMsg", "alice", notice);
  ASSERT_EQ(ok.status, kStatusOk);
  auto echo = other->WaitFor(VeskCloud::kVmtpPublish, "recallMsg");
  ASSERT_TRUE(echo.has_value());
  EXPECT_TRUE(echo->dup);
  // The echo names bob although the request named alice, so the other session can tell which
  // conversation the recall belongs to.
  EXPECT_EQ(echo->target, "bob");
  EXPECT_NE(echo->id, 0);
  auto final_ack = other->WaitForAck(VeskCloud::kVmtpPubAck, echo->id);
  ASSERT_TRUE(final_ack.has_value());
  EXPECT_TRUE(final_ack->dup);
  EXPECT_EQ(final_ack->uid, ok.uid);
  EXPECT_EQ(final_ack->time, ok.time);
  EXPECT_EQ(final_ack->millis, ok.millis);
}

TEST_F(ImServiceTest, StatusAndSettingsChangesArePushedToWhoWatches) {
  Start();
  auto alice = SignIn("t-alice");
  auto bob = SignIn("t-bob");
  auto carol = SignIn("t-carol");
  // The queried user goes in the target, and the status comes back as text in startTime. "?"
  // stands for an answer that could not be decoded, which no expectation below accepts.
  auto status_of = [&](VmtpTestClient& c, const char* user) {
    auto m = Read(
        "AddUnpushPeriodI",
        Ask(c, "getUserStatus", user, Make("ChannelInfosI", {{"page", std::int64_t{0}}})).payload);
    return m ? S(*m, "startTime") : std::string("?");
  };
  // A user who has not set a status reads as "0".
  EXPECT_EQ(status_of(*bob, "alice"), "0");
  EXPECT_EQ(
      Ask(*bob, "subUserStatus", "", Make("ChannelInvitationI", {{"users", std::string("alice")}}))
          .status,
      kStatusOk);
  EXPECT_EQ(
      Ask(*alice, "setUserStatus", "", Make("ChannelInfosI", {{"page", std::int64_t{30}}})).status,
      kStatusOk);
  auto stat = bob->WaitFor(VeskCloud::kVmtpPublish, "s_stat");
  ASSERT_TRUE(stat.has_value());
  auto info = Read("UserInfo", stat->payload);
  EXPECT_EQ(S(*info, "userId"), "alice");
  // The pushed status is in userName, the text form of the number that alice sent in "page".
  EXPECT_EQ(S(*info, "userName"), "30");
  EXPECT_EQ(carol->WaitFor(VeskCloud::kVmtpPublish, "", 200), std::nullopt);  // not subscribed
  // Without a subscription nothing is pushed to carol, but she may still ask.
  EXPECT_EQ(status_of(*carol, "alice"), "30");

  // Settings: the users file gives bob version 1; a new one is announced
  // with its version and pulled from the version bob had.
  Listing first = ReadListing(Ask(*bob, "pullUS", "", Sync(0, 0)).payload);
  ASSERT_EQ(first.list.size(), 1u);
  // Settings come as history entries: classname holds the key, fromUserId the target of the
  // setting and content its value.
  EXPECT_EQ(S(*first.list[0], "classname"), "top");
  EXPECT_EQ(S(*first.list[0], "fromUserId"), "alice");
  ASSERT_TRUE(server_.Command("setting bob carol 1 mute yes please"));
  auto us = bob->WaitFor(VeskCloud::kVmtpPublish, "s_us");
  ASSERT_TRUE(us.has_value());
  auto version = Read("SyncRequestMsg", us->payload);
  // Versions grow, so a client can pull from the one it has and receive just the newer settings.
  // The list of one below shows that "top" is not sent again.
  EXPECT_GT(I(*version, "syncTime"), first.sync_time);
  Listing next = ReadListing(Ask(*bob, "pullUS", "", Sync(first.sync_time, 0)).payload);
  ASSERT_EQ(next.list.size(), 1u);
  EXPECT_EQ(S(*next.list[0], "fromUserId"), "carol");
  EXPECT_EQ(S(*next.list[0], "classname"), "mute");
  EXPECT_EQ(S(*next.list[0], "content"), "yes please");
  // After the pull bob's mark equals the version announced, so he knows that he has caught up.
  EXPECT_EQ(next.sync_time, I(*version, "syncTime"));
  EXPECT_EQ(alice->WaitFor(VeskCloud::kVmtpPublish, "s_us", 200), std::nullopt);
}

TEST_F(ImServiceTest, RemoteHistoryPagesAndCleanHidesTheOlderPart) {
  Start();
  auto alice = SignIn("t-alice");
  auto bob = SignIn("t-bob");
  std::vector<Incoming> acks;
  for (int i = 0; i < 3; ++i)
    acks.push_back(Send(*alice, "ppMsgP", "bob", Text(std::to_string(i))));
  auto ms = [](const Incoming& a) { return std::int64_t{a.time} * 1000 + a.millis; };
  // Asks for two entries at a time. Order 0 goes from the given time back to older messages, with
  // time 0 meaning from the newest; order 1 goes forward.
  auto history = [&](VmtpTestClient& c, const char* peer, std::int64_t time, std::int64_t order) {
    return ReadListing(Ask(c, "qryPMsg", "",
                           Make("HistoryMsgI", {{"targetId", std::string(peer)},
                                                {"time", time},
                                                {"count", std::int64_t{2}},
                                                {"order", order}}))
                           .payload);
  };
  Listing newest = history(*bob, "alice", 0, 0);
  ASSERT_EQ(newest.list.size(), 2u);
  EXPECT_EQ(S(*newest.list[0], "msgId"), acks[2].uid);
  EXPECT_EQ(S(*newest.list[1], "msgId"), acks[1].uid);
  // In history has_msg 1 means that more remain, unlike in a pull, where 1 means that the client
  // has caught up.
  EXPECT_EQ(newest.has_msg, 1);
  // The sync_time of a page is where the next one continues. Here it leads past the third and
  // second message, so the first is left and has_msg drops to 0.
  Listing older = history(*bob, "alice", newest.sync_time, 0);
  ASSERT_EQ(older.list.size(), 1u);
  EXPECT_EQ(S(*older.list[0], "msgId"), acks[0].uid);
  EXPECT_EQ(older.has_msg, 0);
  // The start itself is excluded, so beginning at the first message gives the second and third.
  // Direction is 1 because alice is reading her own messages.
  Listing forward = history(*alice, "bob", ms(acks[0]), 1);  // newer, oldest first
  ASSERT_EQ(forward.list.size(), 2u);
  EXPECT_EQ(S(*forward.list[0], "msgId"), acks[1].uid);
  EXPECT_EQ(I(*forward.list[0], "direction"), 1);

  EXPECT_EQ(Ask(*bob, "cleanPMsg", "",
                Make("HistoryMsgI", {{"targetId", std::string("alice")}, {"time", ms(acks[1])}}))
                .status,
            kStatusOk);
  // The cleaning time is inclusive: cleaning up to the second message removes the first two and
  // leaves the third.
  Listing cleaned = history(*bob, "alice", 0, 0);
  ASSERT_EQ(cleaned.list.size(), 1u);
  EXPECT_EQ(S(*cleaned.list[0], "msgId"), acks[2].uid);
  EXPECT_EQ(cleaned.has_msg, 0);
  // Cleaning is the reader's own: alice still sees all three.
  EXPECT_EQ(history(*alice, "bob", 0, 0).list.size(), 2u);
  EXPECT_EQ(history(*alice, "bob", 0, 0).has_msg, 1);
}

TEST_F(ImServiceTest, SettingsQueriesAndFixedFormAnswers) {
  Start();
  auto alice = SignIn("t-alice");
  auto bob = SignIn("t-bob");
  const std::string target = Make("AddUnpushPeriodI", {{"startTime", std::string("bob")}});
  // Notification blocks and message blockers: the query answers 1 for
  // "blocked".
  struct Step {
    const char* topic;
    std::uint16_t status;
  } steps[] = {
      {"qryPPush", kStatusOk},  {"blkPPush", kStatusOk},   {"qryPPush", kStatusQueryOther},
      {"qryDPush", kStatusOk},  {"unblkPPush", kStatusOk}, {"qryPPush", kStatusOk},
      {"blockStat", kStatusOk}, {"addBlock", kStatusOk},   {"blockStat", kStatusQueryOther},
      {"rmBlock", kStatusOk},   {"blockStat", kStatusOk},
  };
  // The steps run in order on one target. qryDPush still answers 0 while the qryPPush flag is set,
  // so the two kinds of block are kept apart, and the removals bring the queries back to 0.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.topic);
    EXPECT_EQ(Ask(*alice, s.topic, "", target).status, s.status);
  }
  // The first byte reads as a protobuf tag with field number 0, which is not valid, so the payload
  // is refused as undecodable.
  EXPECT_EQ(Ask(*alice, "blkPPush", "", "\x01garbage").status, kStatusBadRequest);

  // Blockers list with their periods.
  Ask(*alice, "addBlock", "",
      Make("AddUnpushPeriodI",
           {{"startTime", std::string("carol")}, {"period", std::int64_t{60}}}));
  auto blockers =
      Read("GetBlockerO",
           Ask(*alice, "getBlock", "", Make("ChannelInfosI", {{"page", std::int64_t{0}}})).payload);
  ASSERT_NE(blockers, nullptr);
  const auto* f = blockers->GetDescriptor()->FindFieldByName("users");
  // Bob's blocker was removed by the steps above, so carol's is the only one left.
  ASSERT_EQ(blockers->GetReflection()->FieldSize(*blockers, f), 1);
  EXPECT_EQ(S(blockers->GetReflection()->GetRepeatedMessage(*blockers, f, 0), "startTime"),
            "carol");

  // Quiet hours from the users file; none for bob.
  const std::string zero = Make("DownUserExtendO", {{"nothing", std::int64_t{0}}});
  auto quiet = Read("QueryUnpushPeriodO", Ask(*alice, "qryUnpush", "", zero).payload);
  EXPECT_EQ(I(*quiet, "isUnpush"), 1);
  EXPECT_EQ(S(*quiet, "startTime"), "22:00:00");
  EXPECT_EQ(I(*quiet, "period"), 480);
  // Bob has no quiet hours in the users file. The answer is still a normal one, with isUnpush 0.
  EXPECT_EQ(I(*Read("QueryUnpushPeriodO", Ask(*bob, "qryUnpush", "", zero).payload), "isUnpush"),
            0);

  // Upload token, download URL and call key: fixed forms.
  auto token = Read("QNupTokenO", Ask(*alice, "qnTkn", "", zero).payload);
  // rfind with position 0 looks at the very start of the string, so this tests for the prefix
  // without searching further.
  EXPECT_EQ(S(*token, "token").rfind("imserver-upload-", 0), 0u);
  EXPECT_GT(I(*token, "deadline"), 0);
  const std::string file = Make("UpStreamMessage", {{"sessionId", std::int64_t{1}},
                                                    {"classname", std::string("a.png")},
                                                    {"content", std::string("key")}});
  EXPECT_EQ(S(*Read("AddUnpushPeriodI", Ask(*alice, "qnUrl", "", file).payload), "startTime")
                .rfind("http://", 0),
            0u);
  EXPECT_FALSE(
      S(*Read("AddUnpushPeriodI", Ask(*alice, "qryVoipK", "", file).payload), "startTime").empty());

  // Public-service accounts: the list when the client's digest differs,
  // status 0 and nothing when it matches.
  auto accounts = Read(
      "PullMpO", Ask(*alice, "pullMp", "",
                     Make("QNupTokenO", {{"deadline", std::int64_t{0}}, {"token", std::string()}}))
                     .payload);
  // The request reuses a token message: deadline holds the newest time the client knows and token
  // its digest. Neither matches here, so the status is 1 and both accounts are listed.
  EXPECT_EQ(I(*accounts, "status"), 1);
  const auto* info = accounts->GetDescriptor()->FindFieldByName("info");
  ASSERT_EQ(accounts->GetReflection()->FieldSize(*accounts, info), 2);
  // The MD5 of the sorted ids joined ("mc-help" "mp-news") and the newest time.
  auto same =
      Read("PullMpO",
           Ask(*alice, "pullMp", "",
               Make("QNupTokenO", {{"deadline", std::int64_t{1700000005000}},
                                   {"token", std::string("0b6b07bb08c5fc061c5ad8bf0f7889d1")}}))
               .payload);
  // The ids are sorted before hashing, though the users file lists mp-news first, so the digest
  // does not depend on the order in the file.
  EXPECT_EQ(I(*same, "status"), 0);
  EXPECT_EQ(same->GetReflection()->FieldSize(*same, info), 0);
}

}  // namespace
}  // namespace imserver
