// The exports in one process: each test starts from a fresh client object
// (the client is process-wide; TearDown renews it), with APPDATA in a fresh
// folder and the store of user "me" opened directly, as a successful
// connect would.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chatcore/api/api_constants.h"
#include "chatcore/api/chatcore_api.h"
#include "chatcore/api/general_pair.h"
#include "chatcore/api/message_module.h"
#include "chatcore/api/testing/client_reset.h"
#include "chatcore/api/veskim_lib.h"
#include "chatcore/engine/synced_message.h"
#include "chatcore/model/content_registry.h"
#include "chatcore/model/list_serializers.h"
#include "chatcore/model/testing/recording_platform.h"
#include "chatcore/platform/log.h"
#include "chatcore/platform/os_env.h"
#include "chatcore/platform/platform.h"
#include "chatcore/platform/testing/temp_folder.h"
#include "chatcore/protocol/result_codes.h"
#include "chatcore/store/message_store.h"

namespace VeskIM {
namespace {

namespace rc = VeskCloud::rc;
constexpr const char* kAppKey = "exports-app";
constexpr const char* kText = "QX:TxtMsg";
// Sixty-five bytes, one more than the longest target the tests expect to be accepted.
const std::string kLongTarget(65, 't');

struct Outcome {
  int calls = 0;
  std::string json;
  int32_t code = 0;
};
// The C callbacks carry no user pointer, so what they hear has to land in globals. SetUp clears
// these before each test.
Outcome g_failure, g_success;
int32_t g_error = 0;
int g_error_calls = 0;

void OnFailure(const char* json, int32_t code) {
  g_failure.calls++;
  // Copied into a string, so the test can read it after the callback's pointer is gone.
  g_failure.json = json;
  g_failure.code = code;
}
void OnSuccess(const char* json, int32_t code) {
  g_success.calls++;
  g_success.json = json;
  g_success.code = code;
}
void OnError(int32_t code) {
  g_error_calls++;
  g_error = code;
}

// Filled with zeros, so c_str() is readable even if an export writes nothing. The string keeps its
// full size after a write: compare through c_str(), and remember that find() also looks at bytes
// beyond the terminator.
std::string Buffer(size_t n = kRecordBufferBytes) { return std::string(n, '\0'); }

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.valid());
    // Set before the test body can initialise the client, so the data of each test goes under its
    // own folder.
    VeskCloud::os::SetEnv("APPDATA", dir_);
    g_failure = g_success = Outcome();
    g_error = 0;
    g_error_calls = 0;
  }
  // Runs before the fixture's members are destroyed, so the client is reset while the temporary
  // folder still exists.
  void TearDown() override { testing::ResetClient(); }
  // A failed ASSERT returns from this helper only, so the test that called it carries on with its
  // own checks.
  void InitAndOpen() {
    initWithAppkey(kAppKey);
    ASSERT_TRUE(VeskIMLib::Instance().initialised());
    // Opens the store without a connection, which is why these tests need no server.
    ASSERT_TRUE(VeskIMLib::Instance().engine()->OpenUserStore("me"));
    ASSERT_TRUE(MessageStore::Instance().IsOpen());
  }
  // A received message stored as the sync would store it.
  int64_t Receive(int32_t type, const std::string& target, int64_t time,
                  const std::string& text = "hello") {
    MessageStore::SaveArgs a;
    a.target_id = target;
    a.type = type;
    a.object_name = kText;
    a.sender_id = "peer";
    // The text goes into the JSON unescaped, so callers must pass text without quotes or
    // backslashes.
    a.content = "{\"content\":\"" + text + "\"}";
    a.direction = MessageStore::kReceived;
    a.send_time = time;
    a.receive_time = time;
    a.searchable = text;
    return MessageStore::Instance().SaveMessage(a);
  }
  VeskCloud::testing::TempFolder tmp_{"exports"};
  // Must stay below tmp_: members are initialised in order of declaration, and this one reads the
  // folder's path.
  const std::string dir_ = tmp_.path();
};

// No InitAndOpen here on purpose. Calls with an error callback must report kNotInitialized, those
// returning a count or flag must give 0, and the history must give the serialised empty list.
TEST_F(ExportsTest, BeforeInitEveryCallAnswersWithoutCrashing) {
  EXPECT_EQ(getConnectionStatus(), kStatusDisconnected);
  std::string out = Buffer();
  sendMessage(1, "bob", kText, "{\"content\":\"x\"}", "", "", nullptr, OnSuccess, OnFailure,
              out.data());
  EXPECT_EQ(g_failure.calls, 1);
  EXPECT_EQ(g_failure.code, rc::kNotInitialized);
  getBlacklist(nullptr, OnError);
  EXPECT_EQ(g_error, rc::kNotInitialized);
  joinChatroom("room", 10, nullptr, OnError);
  // One error from getBlacklist and one from joinChatroom, so each call reports exactly once.
  EXPECT_EQ(g_error_calls, 2);
  EXPECT_EQ(clearUnreadCount(1, "bob"), 0);
  EXPECT_EQ(getTotalUnreadCount(nullptr, 0), 0);
  getHistoryMessages(1, "bob", 0, 10, nullptr, 1, out.data());
  EXPECT_EQ(std::string(out.c_str()), serializeMessageList({}));
  // Nothing is checked after these two; they only have to return.
  connectWithToken("tok", "me");
  disconnect();
  EXPECT_EQ(getDeltaTime(), 0);
}

// The client is ready and the store open, so each refusal comes from the arguments and not from a
// missing client.
TEST_F(ExportsTest, NullAndEmptyArgumentsAreRefused) {
  InitAndOpen();
  std::string out = Buffer();
  EXPECT_EQ(clearUnreadCount(1, nullptr), 0);
  EXPECT_EQ(removeConversation(1, ""), 0);
  // A null array with a positive count: the count must not lead the export to read through the
  // pointer.
  EXPECT_EQ(deleteMessages(nullptr, 3), 0);
  EXPECT_EQ(setMessageContent(0, "{}", kText), 0);
  EXPECT_EQ(setMessageContent(1, nullptr, kText), 0);
  EXPECT_EQ(setConversationToTop(1, "", 1), 0);
  EXPECT_EQ(setConversationHidden(1, nullptr, 1), 0);
  EXPECT_EQ(getUnreadCountByConversation(nullptr, nullptr, 2), 0);
  getConversation(1, nullptr, out.data());
  EXPECT_STREQ(out.c_str(), "");
  registerMessage(nullptr, 3);
  registerCmdMessage(nullptr, 2);
  // A null message is refused through the error callback, since the call has no return value to
  // carry the refusal.
  recallMessage(nullptr, "{}", "", 1, "bob", 1, nullptr, OnError);
  EXPECT_EQ(g_error, rc::kInvalidArgument);
  // With an unusable type and null strings the call still writes a message record, with id 0.
  insertMessage(99, nullptr, nullptr, nullptr, nullptr, 0, out.data());
  EXPECT_NE(out.find("\"messageId\":0"), std::string::npos) << out.c_str();
}

TEST_F(ExportsTest, SecondInitChangesNothing) {
  InitAndOpen();
  initWithAppkey("another-key");
  // The first key stays in force; a later init does not replace it.
  EXPECT_EQ(VeskIMLib::Instance().appKey(), kAppKey);
}

// The refusal is immediate, with no connection involved. The two copies of the message differ in
// status: the output buffer shows 10 and the one given to the failure callback shows 20.
TEST_F(ExportsTest, SendToLongTargetFailsAtOnceWith33003) {
  InitAndOpen();
  std::string out = Buffer();
  sendMessage(1, kLongTarget.c_str(), kText, "{\"content\":\"x\"}", "", "", nullptr, OnSuccess,
              OnFailure, out.data());
  EXPECT_EQ(g_failure.calls, 1);
  EXPECT_EQ(g_failure.code, rc::kInvalidArgument);
  EXPECT_NE(g_failure.json.find("\"status\":20"), std::string::npos) << g_failure.json;
  EXPECT_NE(out.find("\"status\":10"), std::string::npos) << out.c_str();
  // The registry record was used and dropped.
  EXPECT_EQ(VeskIMLib::Instance().registry().size(), 0u);
  EXPECT_EQ(g_success.calls, 0);
}

// Id 0 marks a message that was not stored. The lookup afterwards confirms that no conversation
// with "bob" came into being either, as an empty string is the answer for an unknown conversation.
TEST_F(ExportsTest, SendOfAnUnregisteredTypeStoresNothing) {
  InitAndOpen();
  std::string out = Buffer();
  sendMessage(1, "bob", "App:Nobody", "{\"a\":1}", "", "", nullptr, OnSuccess, OnFailure,
              out.data());
  EXPECT_NE(out.find("\"messageId\":0"), std::string::npos) << out.c_str();
  std::string conv = Buffer();
  getConversation(1, "bob", conv.data());
  EXPECT_STREQ(conv.c_str(), "");
}

TEST_F(ExportsTest, InsertStoresPersistedTypesOnly) {
  InitAndOpen();
  std::string out = Buffer();
  // This type is registered but not persisted, so the insert answers with id 0 and the history
  // must not show it.
  insertMessage(1, "bob", "me", "QX:CmdMsg", "{\"name\":\"n\",\"data\":\"d\"}", 0, out.data());
  EXPECT_NE(out.find("\"messageId\":0"), std::string::npos) << out.c_str();
  std::string list = Buffer(kListBufferBytes / 100);
  getHistoryMessages(1, "bob", 0, 10, nullptr, 1, list.data());
  EXPECT_EQ(list.find("findme"), std::string::npos);
  EXPECT_EQ(list.find("CmdMsg"), std::string::npos) << list.c_str();

  // The same call with a persisted type must give a real id, which shows that the type alone made
  // the difference above.
  insertMessage(1, "bob", "me", kText, "{\"content\":\"kept\"}", 0, out.data());
  EXPECT_EQ(out.find("\"messageId\":0"), std::string::npos) << out.c_str();
  getHistoryMessages(1, "bob", 0, 10, nullptr, 1, list.data());
  EXPECT_NE(list.find("kept"), std::string::npos);
}

// The boundary itself is left out: from 3000, older gives 2000 and 1000, newer gives 4000 and
// 5000. A boundary of 0 starts from the newest message when going back and from the oldest when
// going forward. A count of 0 gives the empty list.
TEST_F(ExportsTest, HistoryCountZeroBoundaryZeroAndDirection) {
  InitAndOpen();
  // Five messages with send times 1000 to 5000, which the expected lists below refer to.
  for (int i = 1; i <= 5; ++i) Receive(1, "bob", 1000 * i);
  std::string out = Buffer(1 << 16);
  struct Case {
    int64_t boundary;
    int32_t count;
    int32_t older;
    std::vector<int> want;  // send times, in order
  } cases[] = {
      {0, 0, 1, {}},
      {0, 2, 1, {5000, 4000}},
      {3000, 5, 1, {2000, 1000}},
      {3000, 5, 0, {4000, 5000}},
      {0, 2, 0, {1000, 2000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.boundary) + "/" + std::to_string(c.count) + "/" +
                 std::to_string(c.older));
    getHistoryMessages(1, "bob", c.boundary, c.count, nullptr, c.older, out.data());
    const std::string got = out.c_str();
    if (c.want.empty()) {
      EXPECT_EQ(got, serializeMessageList({}));
      continue;
    }
    size_t pos = 0;
    for (int w : c.want) {
      // The quote after sentTime is escaped because each message is a JSON text held inside the
      // outer list. Searching on from the last hit checks the order as well as the presence.
      const size_t at = got.find("sentTime\\\":" + std::to_string(w), pos);
      ASSERT_NE(at, std::string::npos) << w << " in " << got;
      pos = at;
    }
    // Nothing more than asked for.
    size_t n = 0;
    // Counts the send times in the answer, so extra messages fail the test even when the wanted
    // ones are there in order.
    for (size_t at = got.find("sentTime"); at != std::string::npos;
         at = got.find("sentTime", at + 1))
      ++n;
    EXPECT_EQ(n, c.want.size());
  }
}

TEST_F(ExportsTest, UnreadCountsOverSeveralTypes) {
  InitAndOpen();
  // One unread message in each of types 1 to 6 (types 7 and 8 need an account).
  for (int32_t type = 1; type <= 6; ++type) Receive(type, "c" + std::to_string(type), 1000);
  // A second message for c1 makes its count 2, so counting messages can be told apart from
  // counting conversations.
  Receive(1, "c1", 2000);
  EXPECT_EQ(getTotalUnreadCount(nullptr, 0), 5);  // 1(2) + 2 + 3 + 6
  // With a type list only those types count: one message in type 2 and one in type 3 give 2.
  const int32_t two_three[] = {2, 3};
  EXPECT_EQ(getTotalUnreadCount(two_three, 2), 2);
  EXPECT_EQ(getUnreadCount(1, "c1"), 2);
  // The two arrays are read in parallel: c1 with type 1 has two unread and c3 with type 3 has one,
  // so the sum is 3.
  const char* targets[] = {"c1", "c3"};
  const int32_t types[] = {1, 3};
  EXPECT_EQ(getUnreadCountByConversation(targets, types, 2), 3);
  EXPECT_EQ(getUnreadCountByConversation(targets, types, 0), 0);
  EXPECT_EQ(clearUnreadCount(1, "c1"), 1);
  EXPECT_EQ(getUnreadCount(1, "c1"), 0);
  // The former total of 5 less the two messages of c1 that were just cleared.
  EXPECT_EQ(getTotalUnreadCount(nullptr, 0), 3);
}

TEST_F(ExportsTest, ClearUnreadByReceiptAndByTimestampAreOneFunction) {
  InitAndOpen();
  // Taking both addresses in one list requires the two exports to have the same signature.
  for (auto fn : {&clearUnreadByReceipt, &clearUnreadCountByTimestamp}) {
    // Each function gets its own conversation, so what the first one clears cannot affect the
    // counts of the second.
    const std::string target = fn == &clearUnreadByReceipt ? "r" : "t";
    Receive(1, target, 1000);
    Receive(1, target, 2000);
    Receive(1, target, 3000);
    // The timestamp is inclusive: messages at 1000 and 2000 become read, and the one at 3000 stays
    // as the single unread one.
    EXPECT_EQ(fn(1, target.c_str(), 2000), 1);
    EXPECT_EQ(getUnreadCount(1, target.c_str()), 1);
  }
}

// Setters and counters answer 0 for such a target, while the insert writes a record with id -1.
// That differs from the id 0 given for a type that is not stored.
TEST_F(ExportsTest, TargetsOverSixtyFourBytesAreRefused) {
  InitAndOpen();
  const char* t = kLongTarget.c_str();
  EXPECT_EQ(clearUnreadCount(1, t), 0);
  EXPECT_EQ(removeConversation(1, t), 0);
  EXPECT_EQ(clearMessages(1, t), 0);
  EXPECT_EQ(setConversationToTop(1, t, 1), 0);
  EXPECT_EQ(saveTextMessageDraft(1, t, "d"), 0);
  EXPECT_EQ(getUnreadCount(1, t), 0);
  std::string out = Buffer();
  insertMessage(1, t, "me", kText, "{\"content\":\"x\"}", 0, out.data());
  EXPECT_NE(out.find("\"messageId\":-1"), std::string::npos) << out.c_str();
}

TEST_F(ExportsTest, DraftsDeleteAndMessageLookups) {
  InitAndOpen();
  // The text "findme" is distinctive, so finding it in the answer shows that the right message was
  // read back.
  const int64_t id = Receive(1, "bob", 1000, "findme");
  ASSERT_GT(id, 0);
  EXPECT_EQ(saveTextMessageDraft(1, "bob", "half a thought"), 1);
  std::string out = Buffer();
  getTextMessageDraft(1, "bob", out.data());
  EXPECT_STREQ(out.c_str(), "half a thought");
  EXPECT_EQ(clearTextMessageDraft(1, "bob"), 1);
  // A cleared draft must overwrite the buffer with an empty string, not leave the old draft in it.
  getTextMessageDraft(1, "bob", out.data());
  EXPECT_STREQ(out.c_str(), "");

  getMessageById(static_cast<int32_t>(id), out.data());
  EXPECT_NE(out.find("findme"), std::string::npos);
  // The exports take 32-bit ids while the store hands out 64-bit ones, hence the narrowing.
  const int32_t ids[] = {static_cast<int32_t>(id)};
  EXPECT_EQ(deleteMessages(ids, 1), 1);
  getMessageById(static_cast<int32_t>(id), out.data());
  // A deleted id still gives a record, marked with id -1, and not an empty string.
  EXPECT_NE(out.find("\"messageId\":-1"), std::string::npos) << out.c_str();
}

TEST_F(ExportsTest, StoreValuesRoundTrip) {
  InitAndOpen();
  EXPECT_EQ(setStoreValue("k1", "v1"), 1);
  std::string out = Buffer();
  getStoreValue("k1", out.data());
  EXPECT_STREQ(out.c_str(), "v1");
  // Refused by the key check in setStoreValue before the store is asked to save anything.
  EXPECT_EQ(setStoreValue(nullptr, "v"), 0);
}

TEST_F(ExportsTest, CapacityFormNeverWritesPastTheCapacity) {
  InitAndOpen();
  const std::string body(2000, 'x');
  // 500 bodies of 2000 bytes make at least 1,000,000 bytes, far above each capacity tried below,
  // so the answer must be cut each time.
  for (int i = 0; i < 500; ++i) Receive(1, "bob", 1000 + i, body);
  for (size_t capacity : {size_t{1}, size_t{64}, size_t{4096}}) {
    SCOPED_TRACE(capacity);
    // Exactly `capacity` bytes on the heap, so a write past them is caught
    // by AddressSanitizer.
    std::unique_ptr<char[]> out(new char[capacity]);
    // The returned size is that of the whole list, not of the part that fitted, so a caller can
    // learn how much to allocate.
    const size_t needed = getHistoryMessagesN(1, "bob", 0, 500, nullptr, 1, out.get(), capacity);
    EXPECT_GT(needed, 500 * body.size());
    EXPECT_EQ(out[capacity - 1], '\0');
    // The cut text fills the buffer up to its terminator. With capacity 1 only the zero fits and
    // the length is 0.
    EXPECT_EQ(std::strlen(out.get()), capacity - 1);
  }
  // 2,097,152 bytes, enough for the whole list, so this call shows the uncut size.
  std::string full(1 << 21, '\0');
  const size_t needed = getHistoryMessagesN(1, "bob", 0, 500, nullptr, 1, full.data(), full.size());
  // The returned size counts the terminating zero, hence the 1 added to the length.
  EXPECT_EQ(std::strlen(full.c_str()) + 1, needed);
  // A null buffer with capacity 0 only measures; it must give the same size as the real copy.
  EXPECT_EQ(getHistoryMessagesN(1, "bob", 0, 500, nullptr, 1, nullptr, 0), needed);
}

TEST_F(ExportsTest, DebugLevelIgnoresItsArgument) {
  InitAndOpen();
  EXPECT_EQ(LogThreshold(), kInitLogThreshold);
  // The value 7 has no bearing on the result: the threshold becomes kDebugLogThreshold whatever is
  // passed.
  setDebugLevel(7);
  EXPECT_EQ(LogThreshold(), kDebugLogThreshold);
}

TEST_F(ExportsTest, CallbackSettersKeepTheCurrentOneOnNull) {
  // A lambda without captures turns into a plain function pointer, which stays valid after the
  // test ends.
  auto a = [](int32_t) {};
  EXPECT_EQ(setConnectCallback(a), a);
  // The setter returns the callback in force after the call, so passing null is a way to read it
  // without changing it.
  EXPECT_EQ(setConnectCallback(nullptr), a);
  auto m = [](const char*) {};
  EXPECT_EQ(setMessageCallback(m), m);
  EXPECT_EQ(setMessageCallback(nullptr), m);
}

// A content that counts its serialisations.
std::atomic<int> g_serialized{0};
constexpr const char* kCounting = "T:Count";
class CountingFactory final : public MessageContentFactory {
 public:
  std::string getObjectName() const override { return kCounting; }
  int32_t getPersistentFlag() const override { return kContentPersisted | kContentCounted; }
  // Only declared here, since the body needs the complete CountingContent, which in turn refers to
  // the factory object below.
  std::unique_ptr<MessageContent> create() const override;
};
CountingFactory g_counting_factory;
class CountingContent final : public MessageContent {
 public:
  std::string encode() const override { return "{}"; }
  void decode(const std::string&) override {}
  // All contents share the one static factory, which the caller must not delete.
  MessageContentFactory* getFactory() const override { return &g_counting_factory; }
  std::unique_ptr<MessageContent> clone() const override {
    return std::make_unique<CountingContent>();
  }
  std::string getObjectName() const override { return kCounting; }
  // Only serialize() counts; encode() does not, so the counter stays at 0 when the content is
  // merely encoded.
  std::string serialize() const override {
    g_serialized++;
    return encode();
  }
};
std::unique_ptr<MessageContent> CountingFactory::create() const {
  return std::make_unique<CountingContent>();
}

std::vector<std::string> g_received;
// Runs inside the library's call and copies the text, so the list stays readable afterwards.
void OnReceived(const char* json) { g_received.emplace_back(json); }

TEST_F(ExportsTest, ReceivedMessagesAreSerialisedOnlyForACallback) {
  // These globals are not part of the fixture's SetUp, so the test clears them itself.
  g_serialized = 0;
  g_received.clear();
  InitAndOpen();
  // Without this registration the type name would be unknown and no CountingContent could be made
  // for it.
  ContentRegistry::shared().addFactory(&g_counting_factory);
  VeskCloud::SyncedMessage s;
  s.object_name = kCounting;
  s.id = 1;
  s.type = 1;
  s.target_id = "bob";
  s.sender_id = "bob";
  s.content = "{}";
  // Calls the handler directly, as if the sync had delivered a message. No callback is registered
  // yet, so the costly serialisation must be skipped.
  VeskIMLib::Instance().messages().OnMessage(s, 0, false, false, 0);
  EXPECT_EQ(g_serialized.load(), 0);
  setMessageCallback(OnReceived);
  // The same message again, now with a callback: one serialisation and one delivery.
  VeskIMLib::Instance().messages().OnMessage(s, 0, false, false, 0);
  EXPECT_EQ(g_serialized.load(), 1);
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_NE(g_received[0].find(kCounting), std::string::npos);
}

// Separate from g_success, so an outcome given to the wrong send shows up here.
Outcome g_other;
void OnOtherSuccess(const char* json, int32_t code) {
  g_other.calls++;
  g_other.json = json;
  g_other.code = code;
}

// Two sends are open at once and their outcomes arrive in reverse order, so taking the oldest
// record instead of the one with the matching requestSeq would fail.
TEST_F(ExportsTest, OutcomesFindTheirSendByRequestSeq) {
  InitAndOpen();
  MessageModule& module = VeskIMLib::Instance().messages();
  SendRegistry& registry = VeskIMLib::Instance().registry();
  struct Case {
    int code;
    bool success;
  } cases[] = {{rc::kOk, true}, {rc::kAcceptedWithNotice, true}, {rc::kResponseTimeout, false}};
  // Rises across the cases, so no number is reused: the first case takes 100 and 101, the second
  // 102 and 103.
  int32_t seq = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Reset for each case, as the checks below expect exactly one call per case.
    g_failure = g_success = g_other = Outcome();
    Message first, second;
    first.targetId = "first";
    first.requestSeq = seq++;
    second.targetId = "second";
    second.requestSeq = seq++;
    registry.Add({first, first.requestSeq, nullptr, OnOtherSuccess, OnFailure});
    registry.Add({second, second.requestSeq, nullptr, OnSuccess, OnFailure});
    // The later send's outcome first: it must reach the later send's callbacks.
    module.onSendResult(second, c.code, "UID-2", 1234);
    const Outcome& got = c.success ? g_success : g_failure;
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.code, c.code);
    // The status in the JSON follows the outcome: 30 for a send that went through and 20 for one
    // that failed. kAcceptedWithNotice counts as a success here, unlike in GeneralPair.
    EXPECT_NE(got.json.find(c.success ? "\"status\":30" : "\"status\":20"), std::string::npos)
        << got.json;
    if (c.success) {
      EXPECT_NE(got.json.find("UID-2"), std::string::npos) << got.json;
    }
    EXPECT_EQ(g_other.calls, 0);
    // The record of the second send is gone and that of the first is still waiting.
    EXPECT_EQ(registry.size(), 1u);
    // A repeated outcome finds no record and is dropped.
    module.onSendResult(second, c.code, "UID-2", 1234);
    EXPECT_EQ(g_success.calls + g_failure.calls, 1);
    // The earlier send still reaches its own callback, although the later one was settled before
    // it.
    module.onSendResult(first, rc::kOk, "UID-1", 1200);
    EXPECT_EQ(g_other.calls, 1);
    EXPECT_EQ(registry.size(), 0u);
  }
}

// The exports with the library log captured and platform thumbnails of
// known bytes.
class RecordedExportsTest : public ExportsTest {
 protected:
  void SetUp() override {
    ExportsTest::SetUp();
    // Different bytes for images and videos, so a saved file shows which kind of thumbnail was
    // taken.
    platform_.imageBytes = {1, 2, 3};
    platform_.videoBytes = {7, 8, 9};
  }
  void InitAsMe() {
    InitAndOpen();
    // The store was opened without a connect, so the current user has to be set by hand.
    VeskIMLib::Instance().setCurrentUser("me");
  }
  // Every file under the user's media folder, by contents.
  std::vector<std::vector<uint8_t>> MediaFiles() {
    std::vector<std::vector<uint8_t>> files;
    const std::filesystem::path folder = platform_.getUserFolder() + "/media";
    std::error_code ec;
    // The overload with an error code gives an empty range for a missing folder instead of
    // throwing, so the caller then sees no files.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      std::vector<uint8_t> bytes;
      EXPECT_TRUE(platform_.readFile(e.path().string(), bytes));
      files.push_back(bytes);
    }
    return files;
  }
  testing::RecordingPlatform platform_;
  // Declared after platform_ and so destroyed before it: the scope ends while the platform it
  // points to is still alive.
  testing::RecordingPlatformScope scope_{&platform_};
};

TEST_F(RecordedExportsTest, MediaSendsPrepareTheirThumbnailFirst) {
  InitAsMe();
  // The texts are Base64: AQID is the bytes 1, 2, 3 and BAUG is 4, 5, 6. The second row shows that
  // the scheme is matched without regard to case, and the ftp row that other schemes bring no
  // thumbnail.
  struct Case {
    const char* object_name;
    const char* content;
    std::vector<uint8_t> saved;  // the one file expected in media/, empty for none
    const char* in_output;       // expected in the sent message's JSON (content escaped)
  } cases[] = {
      // No bytes, remote media: the platform's thumbnail is taken and saved.
      {"QX:ImgMsg", R"({"imageUri":"http://h/i"})", {1, 2, 3}, R"(\"content\":\"AQID\")"},
      {"QX:ImgMsg", R"({"imageUri":"Https://h/i"})", {1, 2, 3}, R"(\"content\":\"AQID\")"},
      {"QX:VidMsg", R"({"vedioUri":"http://h/v","content":""})", {7, 8, 9}, "QX:VidMsg"},
      // Bytes but no local file: the bytes are saved.
      {"QX:ImgMsg", R"({"imageUri":"","content":"BAUG"})", {4, 5, 6}, R"(\"content\":\"BAUG\")"},
      // Already uploaded elsewhere: left as it is.
      {"QX:ImgMsg", R"({"imageUri":"ftp://h/i"})", {}, R"(\"thumbnailPath\":\"\")"},
      // Not media.
      {kText, R"({"content":"http://h"})", {}, R"(http://h)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.object_name) + " " + c.content);
    // Emptied and made anew for each case, so a file found afterwards was written by that case.
    std::filesystem::remove_all(platform_.getUserFolder() + "/media");
    std::filesystem::create_directories(platform_.getUserFolder() + "/media");
    std::string out = Buffer();
    // The output and the folder are checked as soon as this returns, so the thumbnail has to be
    // ready before the call comes back.
    sendMessage(1, "bob", c.object_name, c.content, "", "", nullptr, OnSuccess, OnFailure,
                out.data());
    EXPECT_NE(out.find(c.in_output), std::string::npos) << out.c_str();
    const auto files = MediaFiles();
    if (c.saved.empty()) {
      EXPECT_TRUE(files.empty());
    } else {
      // Stops here when the number of files is wrong, as the next line reads files[0].
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0], c.saved);
    }
  }
}

TEST_F(RecordedExportsTest, RefusalsWriteTheirLogLines) {
  // An empty key must leave the client uninitialised, and the InitAsMe below must still succeed
  // after that refusal.
  initWithAppkey("");
  EXPECT_TRUE(platform_.logged("VeskIMLib", "appkey is empty", kLogWarning));
  EXPECT_FALSE(VeskIMLib::Instance().initialised());
  InitAsMe();
  setDebugLevel(0);  // warnings too
  const char* t65 = kLongTarget.c_str();
  const std::string name257(257, 'n');
  std::string out = Buffer();
  // Stands for a level the case does not pin down; count() then accepts a record of any level.
  constexpr int kAny = -1;
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* tag;  // nullptr: any tag
    std::string text;
    int level;
  } cases[] = {
      {"send unregistered",
       [&] {
         sendMessage(1, "bob", "App:Nobody", "{}", "", "", nullptr, OnSuccess, OnFailure,
                     out.data());
       },
       "MessageModule", "error, unregister message type(App:Nobody)", kLogError},
      {"insert unregistered",
       [&] { insertMessage(1, "bob", "me", "App:Nobody", "{}", 0, out.data()); }, "Storage",
       "error, unregister message type(App:Nobody)", kLogError},
      {"insert to 65 bytes",
       [&] { insertMessage(1, t65, "me", kText, "{\"content\":\"x\"}", 0, out.data()); }, nullptr,
       "P-reason-C;;;save_msg;;;parameter invalid", kAny},
      {"clear unread of 65 bytes", [&] { clearUnreadCount(1, t65); }, nullptr,
       "P-reason-C;;;clear_unread;;;parameter invalid", kAny},
      {"clear by receipt of 65 bytes", [&] { clearUnreadByReceipt(1, t65, 1); }, nullptr,
       "P-reason-C;;;clear_unread;;;parameter invalid", kAny},
      {"remove 65 bytes", [&] { removeConversation(1, t65); }, nullptr,
       "P-reason-C;;;rm_conv;;;parameter invalid", kAny},
      {"remove empty", [&] { removeConversation(1, ""); }, "Storage",
       "Unable remove empty conversation", kLogWarning},
      {"history count 0", [&] { getHistoryMessages(1, "bob", 0, 0, nullptr, 1, out.data()); },
       "Storage", "get history messag failed. target is null or count == 0", kLogWarning},
      {"history of nobody", [&] { getHistoryMessages(1, "", 0, 5, nullptr, 1, out.data()); },
       "Storage", "get history messag failed. target is null or count == 0", kLogWarning},
      {"unknown message id", [&] { getMessageById(987654, out.data()); }, "Storage",
       "get message failed, msg not exist", kLogWarning},
      {"content of id 0", [&] { setMessageContent(0, "{}", kText); }, nullptr,
       "P-reason-C;;;set_content;;;parameter invalid", kAny},
      {"recall without name",
       [&] { recallMessage(nullptr, "{}", "", 1, "bob", 1, nullptr, OnError); }, nullptr,
       "P-reason-C;;;recall_msg;;;parameter invalid", kAny},
      {"register 257 bytes", [&] { registerMessage(name257.c_str(), 3); }, nullptr,
       "P-reason-C;;;reg_msg;;;parameter invalid", kAny},
      {"join nameless room", [&] { joinChatroom("", 10, nullptr, OnError); }, nullptr,
       "chatroomId is empty", kAny},
  };
  auto count = [&](const Case& c) {
    int n = 0;
    for (const testing::LogRecord& r : platform_.records()) {
      // The text has to match in full, so a change of wording in a log line fails its case.
      if (r.text == c.text && (c.tag == nullptr || r.tag == c.tag) &&
          (c.level == kAny || r.level == c.level))
        ++n;
    }
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The records pile up over the cases and some share a text. Both clear_unread cases expect the
    // same line: the second finds one already there and must see two after its call.
    const int before = count(c);
    c.call();
    EXPECT_EQ(count(c), before + 1) << c.text;
  }
}

// The asked count is held between -1 and 50: 100 becomes 50 and -5 becomes -1, while values inside
// the range, 0 included, pass unchanged.
TEST(ChatroomCount, IsClamped) {
  struct {
    int32_t given, asked;
  } cases[] = {{100, 50}, {50, 50}, {10, 10}, {0, 0}, {-1, -1}, {-5, -1}};
  for (auto c : cases) EXPECT_EQ(MessageModule::ClampChatroomCount(c.given), c.asked) << c.given;
}

// ---- Smaller mends ------------------------------------------------------------------

TEST_F(ExportsTest, SetDeviceIdReachesTheEngineClient) {
  initWithAppkey(kAppKey);
  // Called after init, when the engine client whose id is read below exists.
  setDeviceId("device-42");
  EXPECT_EQ(VeskIMLib::Instance().engine()->device_id(), "device-42");
}

std::string g_list;
// Replaces the former list, so each check sees the latest answer as long as every search calls
// back.
void OnList(const char* json) { g_list = json; }

size_t Occurrences(const std::string& text, const std::string& word) {
  size_t n = 0;
  // Moves on by one character after each hit, so overlapping matches would count too.
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// A count of 0 means no limit here, unlike in getHistoryMessages, where it gives an empty list. A
// negative count gives the empty list.
TEST_F(ExportsTest, SearchWithCountZeroListsEveryMatch) {
  InitAndOpen();
  for (int i = 0; i < 3; ++i) Receive(1, "bob", 1000 + i, "needle " + std::to_string(i));
  // One message that does not match, so listing the whole conversation would give 4 and not 3.
  Receive(1, "bob", 2000, "hay");
  searchMessageByContent(1, "bob", "needle", 0, 0, nullptr, OnList);
  EXPECT_EQ(Occurrences(g_list, "messageId"), 3u) << g_list;
  searchMessageByContent(1, "bob", "needle", 0, 2, nullptr, OnList);
  EXPECT_EQ(Occurrences(g_list, "messageId"), 2u) << g_list;
  searchMessageByContent(1, "bob", "needle", 0, -1, nullptr, OnList);
  EXPECT_EQ(g_list, serializeMessageList({}));
}

TEST_F(ExportsTest, RegisterMessageBeforeInitStillRegistersTheClass) {
  // The content registry is shared by the process and does not depend on the client, so the class
  // can be registered before init.
  registerMessage("QX:EarlyMsg", kContentPersisted);
  EXPECT_NE(ContentRegistry::shared().find("QX:EarlyMsg"), nullptr);
}

TEST_F(ExportsTest, OverLongNameRegistersTheClassButNotWithTheEngine) {
  initWithAppkey(kAppKey);
  // One byte over the limit for names.
  const std::string name(kMaxObjectNameBytes + 1, 'n');
  registerMessage(name.c_str(), kContentPersisted);
  EXPECT_NE(ContentRegistry::shared().find(name), nullptr);
  // Starts as true, so the check below passes only if Flags really reports the name as missing.
  bool found = true;
  VeskIMLib::Instance().types().Flags(name, &found);
  EXPECT_FALSE(found);
}

struct PairCall {
  int successes = 0;
  // A list and not a single code, so a repeated or unwanted error call is seen as well.
  std::vector<int32_t> errors;
};
PairCall g_pair;
void PairSuccess(void*, int32_t) { g_pair.successes++; }
void PairError(int32_t code) { g_pair.errors.push_back(code); }

// For these commands kAcceptedWithNotice goes to the error function with its code, although a
// message send treats it as success. Each outcome calls exactly one of the two functions.
TEST(GeneralPairTest, OnlyZeroIsSuccess) {
  struct Case {
    int code;
    int successes;
    std::vector<int32_t> errors;
  };
  const Case cases[] = {
      {rc::kOk, 1, {}},
      {rc::kAcceptedWithNotice, 0, {rc::kAcceptedWithNotice}},
      {rc::kChannelUnavailable, 0, {rc::kChannelUnavailable}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    g_pair = PairCall();
    // GeneralPair returns a listener that is called here at once with the result code, without an
    // engine.
    GeneralPair(PairSuccess, PairError)(c.code);
    EXPECT_EQ(g_pair.successes, c.successes);
    EXPECT_EQ(g_pair.errors, c.errors);
  }
  // A missing function is skipped.
  GeneralPair(nullptr, nullptr)(rc::kOk);
  GeneralPair(nullptr, nullptr)(rc::kChannelUnavailable);
}

}  // namespace
}  // namespace VeskIM
