// The bridge's exports through libchatbridge.so (chatbridge.dll) against the
// local IM service. Each test runs in a process of its own (chatcore's client object
// is process-wide), signed in as "alice" with APPDATA in a fresh folder; a
// second client process ("bob") sends to her where a test needs incoming
// messages.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "chatbridge/include/chatbridge.h"
#include "chatcore/platform/os_env.h"
#include "chatcore/platform/testing/temp_folder.h"
#include "testing/child_process.h"
#include "testing/imserver_process.h"

namespace {

using lumora::testing::ImServerProcess;

constexpr const char* kAppKey = "k1";
constexpr const char* kText = "QX:TxtMsg";
constexpr int32_t kPrivate = 1;
constexpr int32_t kStatusConnected = 0;
constexpr int32_t kSentOk = 30;
// Upper bound for one wait on the record; a condition that comes true earlier ends the wait at
// once.
constexpr auto kWait = std::chrono::seconds(15);
constexpr int kPeerLimitMs = 60000;

// The accounts the local service starts with. The tokens must match those that SignIn and
// PeerSends present, and g1 needs both users as members for the group messages in the unread-count
// test.
constexpr char kUsers[] = R"({"appKey": "k1",
  "users": [{"token": "t-alice", "userId": "alice"}, {"token": "t-bob", "userId": "bob"}],
  "groups": [{"id": "g1", "members": ["alice", "bob"]}]})";

// What reached the callback slots, from chatcore's threads.
struct Record {
  // Guards the fields below, which the callbacks fill from chatcore's threads while the test
  // thread waits on them.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int32_t> statuses;
  std::vector<std::string> messages, successes, failures;
  std::vector<int32_t> success_codes;
  int recalls = 0;
  // This and the next field start at values the recall test does not expect, so its checks can
  // pass only if the callback really wrote them.
  bool recall_first_null = false;
  int32_t recall_second = -1;

  // The predicate runs with the mutex held, so it reads the fields directly and must not lock
  // again. When the time runs out, the result is the predicate's last answer.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kWait, pred);
  }
};
// The callbacks are plain functions with no context argument, so they find the running test's
// record through this pointer. SetUp must set it before any slot is filled.
Record* g_record = nullptr;

intptr_t OnConnect(int32_t status) {
  std::lock_guard<std::mutex> lock(g_record->mutex);
  g_record->statuses.push_back(status);
  g_record->cv.notify_all();
  return 0;
}
intptr_t OnMessage(const char* json) {
  std::lock_guard<std::mutex> lock(g_record->mutex);
  g_record->messages.emplace_back(json);
  g_record->cv.notify_all();
  return 0;
}
// Both vectors grow under one lock, so the same index in each belongs to the same send.
intptr_t OnSuccess(const char* json, int32_t code) {
  std::lock_guard<std::mutex> lock(g_record->mutex);
  g_record->successes.emplace_back(json);
  g_record->success_codes.push_back(code);
  g_record->cv.notify_all();
  return 0;
}
intptr_t OnFailure(const char* json, int32_t) {
  std::lock_guard<std::mutex> lock(g_record->mutex);
  g_record->failures.emplace_back(json);
  g_record->cv.notify_all();
  return 0;
}
// Counts every recall but keeps the arguments of the latest one only.
intptr_t OnRecalled(void* first, int32_t second, intptr_t, intptr_t) {
  std::lock_guard<std::mutex> lock(g_record->mutex);
  g_record->recalls++;
  g_record->recall_first_null = first == nullptr;
  g_record->recall_second = second;
  g_record->cv.notify_all();
  return 0;
}

// Finds the first occurrence of the key with a string or integer value. Group 2 is the string
// without its quotes and is unmatched for a number: "status":30 gives 30 through group 1, while
// "targetId":"bob" gives bob through group 2. A missing key and an empty string both give an empty
// result.
std::string Field(const std::string& json, const std::string& key) {
  std::smatch m;
  const std::regex re("\"" + key + "\":(\"([^\"]*)\"|-?[0-9]+)");
  if (!std::regex_search(json, m, re)) return "";
  return m[2].matched ? m[2].str() : m[1].str();
}
// Returns -1 when the field is missing or empty, so a check for an id above 0 also proves the
// field was there. Text that does not start with a number makes stoll throw.
int64_t IntField(const std::string& json, const std::string& key) {
  const std::string v = Field(json, key);
  return v.empty() ? -1 : std::stoll(v);
}
// Lists hold each record as JSON text inside JSON: one level of quoting off.
std::string Unquoted(std::string list) {
  // Erasing the backslash moves the quote to position at, and the search goes on behind it. Thus
  // {\"a\":1} becomes {"a":1}, and quotes nested one level deeper keep an escape of their own.
  for (size_t at = list.find("\\\""); at != std::string::npos; at = list.find("\\\"", at + 1)) {
    list.erase(at, 1);
  }
  return list;
}
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Gives each test a service, two data folders and a record of its own. Tests call SignIn
// themselves, because one of them needs to connect while the slots are still empty.
class ChatBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_record = &record_;
    ASSERT_TRUE(folder_.valid());
    ASSERT_TRUE(peer_folder_.valid());
    dir_ = folder_.path();
    peer_dir_ = peer_folder_.path();
    ImServerProcess::Options o;
    o.users_json = kUsers;
    std::string error;
    ASSERT_TRUE(server_.Start(o, &error)) << error;
    ASSERT_EQ(VeskCloud::os::SetEnv("APPDATA", dir_), 0);
    // The service must be running before its URL can be asked for, and the variable must be set
    // before InitWithAppkey, which is where the bridge reads it.
    ASSERT_EQ(VeskCloud::os::SetEnv("LUMORA_NAVI_URL", server_.navi_url()), 0);
  }
  // Signs out while the service is still up, then stops the service, all before the members such
  // as the record and the folders are destroyed.
  void TearDown() override {
    Disconnect();
    server_.Stop();
  }

  // Initialises, fills every slot and signs in as alice.
  void SignIn() {
    // The slots are filled between initialising and connecting so that the first connected status
    // is recorded; WaitConnected depends on it. A failed assertion here returns from this helper
    // only, and the test body carries on.
    InitWithAppkey(kAppKey);
    SetConnectCallback(OnConnect);
    SetMessageCallback(OnMessage);
    SetSendSuccessCallback(OnSuccess);
    SetSendFailureCallback(OnFailure);
    SetMessageRecalledCallback(OnRecalled);
    ConnectWithToken("t-alice", "alice");
    ASSERT_TRUE(WaitConnected());
  }
  // Looks at the latest status alone. Before a reconnect the test must have seen the drop
  // recorded, or the earlier connected entry would satisfy this wait immediately.
  bool WaitConnected() {
    return record_.WaitFor([] {
      return !g_record->statuses.empty() && g_record->statuses.back() == kStatusConnected;
    });
  }

  // bob sends `count` messages to `target` from a process of his own.
  void PeerSends(int32_t type, const std::string& target, const std::string& object_name,
                 const std::string& content, int count = 1) {
    std::string error;
    // Blocks until bob's process has ended, at most 60 seconds. It gets its own APPDATA, apart
    // from alice's data, but the same service URL so the messages can reach her.
    const int status = lumora::testing::RunToEnd(
        {CHAT_PEER_BINARY, kAppKey, "t-bob", "bob", std::to_string(type), target, object_name,
         content, std::to_string(count)},
        {{"APPDATA", peer_dir_}, {"LUMORA_NAVI_URL", server_.navi_url()}}, kPeerLimitMs, &error);
    ASSERT_EQ(status, 0) << CHAT_PEER_BINARY << " " << error;
  }

  // The text is pasted into the JSON without escaping, so it must contain no quotes or
  // backslashes.
  std::string Send(int32_t type, const std::string& target, const std::string& text) {
    std::vector<char> buffer(CHATBRIDGE_RECORD_BUFFER_BYTES);
    const std::string content = "{\"content\":\"" + text + "\"}";
    const size_t n =
        IMSendMessage(type, target.c_str(), kText, content.c_str(), "", "", buffer.data());
    // Equal lengths also show that the record fitted: a cut result would report at least the
    // capacity, while the text inside the buffer is shorter than that.
    EXPECT_EQ(n, std::strlen(buffer.data()));
    return std::string(buffer.data(), n);
  }
  std::string Insert(int32_t type, const std::string& target, const std::string& text) {
    std::vector<char> buffer(CHATBRIDGE_RECORD_BUFFER_BYTES);
    const std::string content = "{\"content\":\"" + text + "\"}";
    const size_t n =
        InsertMessage(type, target.c_str(), "alice", kText, content.c_str(), 1, buffer.data());
    EXPECT_EQ(n, std::strlen(buffer.data()));
    return std::string(buffer.data(), n);
  }
  std::string ById(int64_t id) {
    std::vector<char> buffer(CHATBRIDGE_RECORD_BUFFER_BYTES);
    const size_t n = GetMessageById(static_cast<int32_t>(id), buffer.data());
    EXPECT_EQ(n, std::strlen(buffer.data()));
    return std::string(buffer.data(), n);
  }
  // Asks for at most 20 messages, more than any test here stores in one conversation. The result
  // is unquoted so Count and find can look for plain keys.
  std::string History(int32_t type, const std::string& target, const std::string& boundary,
                      int32_t direction, const char* object_name = kText) {
    std::vector<char> buffer(CHATBRIDGE_LIST_BUFFER_BYTES);
    const size_t n = GetHistoryMessages(type, target.c_str(), boundary.c_str(), 20, object_name,
                                        direction, buffer.data());
    EXPECT_EQ(n, std::strlen(buffer.data()));
    return Unquoted(std::string(buffer.data(), n));
  }
  std::string Conversations(uintptr_t ignored) {
    std::vector<char> buffer(CHATBRIDGE_LIST_BUFFER_BYTES);
    const size_t n = GetConversationList(ignored, buffer.data());
    EXPECT_EQ(n, std::strlen(buffer.data()));
    return Unquoted(std::string(buffer.data(), n));
  }

  // Declared first and therefore destroyed last, after the service object and the folders.
  Record record_;
  ImServerProcess server_;
  VeskCloud::testing::TempFolder folder_{"chatbridge"};
  VeskCloud::testing::TempFolder peer_folder_{"chatbridge_peer"};
  std::string dir_, peer_dir_;
};

TEST_F(ChatBridgeTest, EmptySlotsStaySilentAndFilledSlotsReceive) {
  // Nothing set yet: the connect and send adapters find empty slots.
  InitWithAppkey(kAppKey);
  ConnectWithToken("t-alice", "alice");
  // With the connect slot empty there is no callback to wait for, so the status is polled: 200
  // rounds of 50 ms, about 10 seconds at most.
  for (int i = 0; i < 200 && GetConnectionStatus() != kStatusConnected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(GetConnectionStatus(), kStatusConnected);
  const std::string quiet = Send(kPrivate, "bob", "unheard");
  const int64_t quiet_id = IntField(quiet, "messageId");
  ASSERT_GT(quiet_id, 0) << quiet;
  // The send completed all the same: the store says sent.
  for (int i = 0; i < 200 && IntField(ById(quiet_id), "status") != kSentOk; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(IntField(ById(quiet_id), "status"), kSentOk);

  SetConnectCallback(OnConnect);
  SetSendSuccessCallback(OnSuccess);
  SetMessageCallback(OnMessage);
  Send(kPrivate, "bob", "heard");
  // Exactly one success is expected although two messages were sent, because the first one
  // completed while the slot was still empty.
  ASSERT_TRUE(record_.WaitFor([] { return g_record->successes.size() == 1; }));
  EXPECT_EQ(IntField(record_.successes[0], "status"), kSentOk);
  EXPECT_FALSE(Field(record_.successes[0], "messageUid").empty()) << record_.successes[0];
  EXPECT_GT(IntField(record_.successes[0], "sentTime"), 0);
  // The connect slot was filled after the link was up, and filling it does not report the current
  // status. The list is thus empty until the next change.
  EXPECT_TRUE(record_.statuses.empty());

  // The link closes under the client: the connect slot sees it go and come back.
  ASSERT_TRUE(server_.Command("close"));
  // True once some earlier entry is a drop and the last entry is connected. The i + 1 form keeps
  // the loop from running on an empty list, where size() - 1 would wrap round.
  ASSERT_TRUE(record_.WaitFor([] {
    for (size_t i = 0; i + 1 < g_record->statuses.size(); ++i) {
      if (g_record->statuses[i] != kStatusConnected &&
          g_record->statuses.back() == kStatusConnected) {
        return true;
      }
    }
    return false;
  }));

  PeerSends(kPrivate, "alice", kText, "{\"content\":\"from bob\"}");
  ASSERT_TRUE(record_.WaitFor([] { return !g_record->messages.empty(); }));
  EXPECT_EQ(Field(record_.messages[0], "senderUserId"), "bob");
  EXPECT_NE(record_.messages[0].find("from bob"), std::string::npos);

  // Emptied again: a send completes without reaching the old function.
  SetSendSuccessCallback(nullptr);
  const int64_t id = IntField(Send(kPrivate, "bob", "after"), "messageId");
  for (int i = 0; i < 200 && IntField(ById(id), "status") != kSentOk; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(IntField(ById(id), "status"), kSentOk);
  // The store has just confirmed the third send, so a count still at 1 shows that the emptied slot
  // swallowed its report.
  EXPECT_EQ(record_.successes.size(), 1u);
}

TEST_F(ChatBridgeTest, LogoutAndDisconnectBothSignOut) {
  SignIn();
  for (void (*leave)() : {Disconnect, Logout}) {
    // Taken before leaving, so the wait below needs a status that this pass caused and cannot be
    // met by an older entry.
    const size_t before = record_.statuses.size();
    leave();
    ASSERT_TRUE(record_.WaitFor([&] { return g_record->statuses.size() > before; }));
    const int32_t left = GetConnectionStatus();
    EXPECT_NE(left, kStatusConnected);
    EXPECT_EQ(record_.statuses.back(), left);
    // Signs in again so that the second way of leaving also starts from a connected client and its
    // drop is there to be recorded.
    ConnectWithToken("t-alice", "alice");
    ASSERT_TRUE(WaitConnected());
  }
  // Both leave the client in the same status.
  std::vector<int32_t> after_leaving;
  // Collects each status that directly follows a connected one. If L is the status after leaving,
  // the sequence 0, L, 0, L, 0 yields L, L; a count other than two would mean an unexpected extra
  // drop or a missing one.
  for (size_t i = 1; i < record_.statuses.size(); ++i) {
    if (record_.statuses[i - 1] == kStatusConnected) after_leaving.push_back(record_.statuses[i]);
  }
  ASSERT_EQ(after_leaving.size(), 2u);
  EXPECT_EQ(after_leaving[0], after_leaving[1]);
}

TEST_F(ChatBridgeTest, RecordsAndFlagsPassThrough) {
  SignIn();
  const std::string sent = Send(kPrivate, "bob", "hello");
  const int64_t id = IntField(sent, "messageId");
  ASSERT_GT(id, 0) << sent;
  EXPECT_EQ(Field(sent, "targetId"), "bob");
  ASSERT_TRUE(record_.WaitFor([] { return !g_record->successes.empty(); }));
  // The success report names the same id that the send call returned, which is how a caller
  // matches the two.
  EXPECT_EQ(IntField(record_.successes[0], "messageId"), id);

  EXPECT_EQ(IntField(ById(id), "messageId"), id);
  // An unknown id gives a record naming no message.
  EXPECT_EQ(IntField(ById(987654), "messageId"), -1);

  EXPECT_EQ(SetMessageContent(static_cast<int32_t>(id), "{\"content\":\"edited\"}", kText), 1);
  EXPECT_NE(ById(id).find("edited"), std::string::npos);

  std::vector<char> buffer(CHATBRIDGE_RECORD_BUFFER_BYTES);
  const size_t n = GetConversation(kPrivate, "bob", buffer.data());
  EXPECT_EQ(n, std::strlen(buffer.data()));
  EXPECT_EQ(Field(std::string(buffer.data(), n), "targetId"), "bob");

  EXPECT_EQ(ClearMessagesUnreadStatus(kPrivate, "bob"), 1);
  // A null target is answered with the failure flag.
  EXPECT_EQ(ClearMessagesUnreadStatus(kPrivate, nullptr), 0);
  EXPECT_EQ(RemoveConversation(kPrivate, "bob"), 1);
  EXPECT_EQ(Count(Conversations(0), "\"targetId\":\"bob\""), 0u);
}

TEST_F(ChatBridgeTest, DeleteMessagesReadsItsIdList) {
  SignIn();
  std::vector<int64_t> ids;
  // Five messages are shared out over the steps below: the first two for the list with empty
  // entries, the third for the list with a letter, the last two for the refused list.
  for (int i = 0; i < 5; ++i) ids.push_back(IntField(Insert(kPrivate, "bob", "m"), "messageId"));
  for (int64_t id : ids) ASSERT_GT(id, 0);
  const auto exists = [&](int64_t id) { return IntField(ById(id), "messageId") == id; };

  // With ids 5 and 6 this is "5,,6,": a doubled and a trailing comma must neither fail the call
  // nor hide the id after them.
  const std::string twice_empty = std::to_string(ids[0]) + ",," + std::to_string(ids[1]) + ",";
  EXPECT_EQ(DeleteMessages(twice_empty.c_str()), 1);
  EXPECT_FALSE(exists(ids[0]));
  EXPECT_FALSE(exists(ids[1]));
  EXPECT_TRUE(exists(ids[2]));

  // A letter reads as id 0, which matches nothing; the next id still goes.
  const std::string letter = "a," + std::to_string(ids[2]);
  EXPECT_EQ(DeleteMessages(letter.c_str()), 1);
  EXPECT_FALSE(exists(ids[2]));
  EXPECT_TRUE(exists(ids[3]));

  // Over the limit: refused whole, nothing deleted.
  std::string too_many = std::to_string(ids[3]);
  // One entry from the line above plus CHATBRIDGE_MAX_DELETE_IDS more makes the list exactly one
  // too long. The repeats count towards the limit although they name a single message.
  for (int i = 0; i < CHATBRIDGE_MAX_DELETE_IDS; ++i) too_many += "," + std::to_string(ids[4]);
  EXPECT_EQ(DeleteMessages(too_many.c_str()), 0);
  EXPECT_TRUE(exists(ids[3]));
  EXPECT_TRUE(exists(ids[4]));
}

TEST_F(ChatBridgeTest, HistoryBoundaryAndDirection) {
  SignIn();
  std::vector<int64_t> times;
  for (const char* text : {"first", "second", "third"}) {
    Send(kPrivate, "bob", text);
    const size_t want = times.size() + 1;
    // Waits for each send to be confirmed before the next, so the messages get their times in the
    // order of the texts and back() is the one just sent.
    ASSERT_TRUE(record_.WaitFor([&] { return g_record->successes.size() == want; }));
    times.push_back(IntField(record_.successes.back(), "sentTime"));
  }
  // The times must differ strictly, since the middle one serves as the boundary and has to
  // separate its neighbours.
  ASSERT_LT(times[0], times[1]);
  ASSERT_LT(times[1], times[2]);
  const std::string middle = std::to_string(times[1]);

  struct Case {
    std::string boundary;
    int32_t direction;
    std::vector<std::string> want;  // in the order listed
  };
  // A boundary of 0 sets no limit when going back and lists newest first. With the middle time,
  // the middle message itself is left out: direction 1 gives the older neighbour, 2 and 0 both
  // give the newer one. The last case checks that characters around the number are ignored.
  const Case cases[] = {
      {"0", 1, {"third", "second", "first"}},
      {middle, 1, {"first"}},
      {middle, 2, {"third"}},
      {middle, 0, {"third"}},
      {" " + middle + "xyz", 1, {"first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.boundary + " direction " + std::to_string(c.direction));
    const std::string list = History(kPrivate, "bob", c.boundary, c.direction);
    size_t at = 0;
    for (const std::string& text : c.want) {
      // Searching on from the previous hit checks the order as well as the presence; the count
      // after the loop rules out extra messages.
      const size_t found = list.find(text, at);
      ASSERT_NE(found, std::string::npos) << list;
      at = found;
    }
    EXPECT_EQ(Count(list, "\"messageId\""), c.want.size()) << list;
  }
}

TEST_F(ChatBridgeTest, OnlyPrivateDiscussionGroupAndSystemAreListed) {
  SignIn();
  for (int32_t type = 1; type <= 8; ++type) {
    ASSERT_GT(IntField(Insert(type, "t" + std::to_string(type), "x"), "messageId"), 0) << type;
  }
  // An arbitrary value for the ignored first argument; the call with 0 at the end of the test must
  // give the identical list.
  const std::string list = Conversations(0xDEADBEEF);
  for (int32_t type = 1; type <= 8; ++type) {
    // Repeats the bridge's own choice of listed types, so a change to kListedTypes has to be made
    // here too.
    const bool listed = type == 1 || type == 2 || type == 3 || type == 6;
    EXPECT_EQ(Count(list, "\"targetId\":\"t" + std::to_string(type) + "\""), listed ? 1u : 0u)
        << "type " << type << ": " << list;
  }
  EXPECT_EQ(Conversations(0), list);
}

TEST_F(ChatBridgeTest, InfoNoticesAreStoredAndCountedLikeTheOthers) {
  SignIn();
  PeerSends(kPrivate, "alice", "QX:InfoNtf", "{\"message\":\"joined\"}");
  PeerSends(3, "g1", kText, "{\"content\":\"group hello\"}", 2);
  // One notice from bob and two group messages make three. Waiting for all of them first keeps the
  // unread counts below from being read too early.
  ASSERT_TRUE(record_.WaitFor([] { return g_record->messages.size() == 3; }));
  const std::string history = History(kPrivate, "bob", "0", 1, "QX:InfoNtf");
  EXPECT_EQ(Count(history, "\"objectName\":\"QX:InfoNtf\""), 1u) << history;
  // The total is 1 + 2 = 3. Clearing the group takes away 2 and leaves the notice, and clearing
  // bob's conversation then leaves 0, so the notice was counted like a text message.
  EXPECT_EQ(GetTotalUnreadCount(), 3);
  EXPECT_EQ(ClearMessagesUnreadStatus(3, "g1"), 1);
  EXPECT_EQ(GetTotalUnreadCount(), 1);
  EXPECT_EQ(ClearMessagesUnreadStatus(kPrivate, "bob"), 1);
  EXPECT_EQ(GetTotalUnreadCount(), 0);
}

TEST_F(ChatBridgeTest, RecallReachesTheRecalledSlotWithANullFirstArgument) {
  SignIn();
  const int64_t id = IntField(Send(kPrivate, "bob", "oops"), "messageId");
  ASSERT_TRUE(record_.WaitFor([] { return !g_record->successes.empty(); }));
  // The uid is taken from the success report, hence the wait before it. The recall content spells
  // its key messageUId, unlike messageUid in the record.
  const std::string uid = Field(record_.successes[0], "messageUid");
  ASSERT_FALSE(uid.empty());
  const std::string content = "{\"messageUId\":\"" + uid + "\"}";
  RecallMessage("QX:RcNtf", content.c_str(), "", static_cast<int32_t>(id), "bob", kPrivate);
  ASSERT_TRUE(record_.WaitFor([] { return g_record->recalls == 1; }));
  EXPECT_TRUE(record_.recall_first_null);
  EXPECT_EQ(record_.recall_second, 0);

  // Someone else's message cannot be recalled: the slot hears nothing more.
  SetMessageRecalledCallback(OnRecalled);
  // The message id is the same as before; it is the uid in the content that matches no message.
  RecallMessage("QX:RcNtf", "{\"messageUId\":\"nope\"}", "", static_cast<int32_t>(id), "bob",
                kPrivate);
  // A callback that should not come cannot be waited for, so the test allows 300 ms for one to
  // show up before checking that the count is still 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(record_.recalls, 1);
}

}  // namespace
