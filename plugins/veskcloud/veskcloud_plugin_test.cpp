// The chat plugin over the in-memory messenger, with the fake bridge of
// testing/ loaded by name as the real one would be.
#include "plugins/veskcloud/veskcloud_plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/console_capture.h"
#include "base/testing/fake_crash_reporter.h"
#include "flutter/plugin/testing/call_method.h"
#include "flutter/plugin/testing/ending_messenger.h"
#include "plugins/veskcloud/testing/fake_chatbridge.h"

namespace lumora::plugins::veskcloud {
namespace {

using deskhost::plugin::CodecMap;
using deskhost::plugin::CodecValue;
using deskhost::testing::FakeCrashReporter;
using Strings = std::vector<std::string>;

// Drives the plugin from both ends and checks what comes out at the other. Method calls go in
// through an in-memory messenger and are compared with the exports the fake bridge recorded;
// events go in through the fake's Fire functions and are compared with the calls the messenger
// recorded. Crash reports and console lines are checked alongside, since failures show there. The
// fake's state is shared by the tests, so it is reset before each one, and a test calls init
// before firing events because that registers the callbacks.
constexpr const char* kJson = "{\"messageId\":7}";

// Adds up the comparisons as 0 or 1, so the flush events recorded in the same list do not count.
// The total covers the reporter's whole life; a test that makes several failing calls has to
// compare it with a running count.
size_t Captures(FakeCrashReporter& crash) {
  size_t n = 0;
  for (const auto& e : crash.events()) n += e.kind == FakeCrashReporter::Event::Kind::kCapture;
  return n;
}

// Members are destroyed in reverse order, so the crash reporter and the console capture, declared
// first, are in place before the messenger and the plugin exist and go away after them.
class VeskcloudPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_chatbridge::Reset();
    ASSERT_TRUE(plugin_.InitPlugin(messenger_).ok());
  }
  void TearDown() override {
    // The plugin's channel lives on after the fixture, while messenger_ ends with it. A second
    // InitPlugin puts the channel on another messenger, so a later callback does not send through
    // a messenger that is gone.
    ASSERT_TRUE(plugin_.InitPlugin(deskhost::testing::ParkingMessenger()).ok());
  }

  // Without args the method call carries a null argument, which is not the same as an empty map:
  // getConversationList accepts the first and refuses the second.
  deskhost::testing::CallOutcome Call(const std::string& method, CodecValue args = CodecValue()) {
    return deskhost::testing::CallMethod(messenger_, kChannel, method, std::move(args));
  }
  // The bridge calls made since the last reset.
  std::vector<fake_chatbridge::Call> BridgeCalls() { return fake_chatbridge::Calls(); }

  deskhost::testing::ScopedFakeCrashReporter crash_;
  deskhost::testing::ConsoleCapture console_;
  deskhost::testing::InMemoryMessenger messenger_;
  VeskcloudPlugin plugin_;
};

// Each row gives a method call, the one export it must lead to with the arguments as text in the
// export's order, and the reply the application gets.
TEST_F(VeskcloudPluginTest, MethodsCallTheBridgeWithTheirArguments) {
  struct Case {
    const char* method;
    CodecValue args;
    const char* export_name;
    Strings export_args;
    CodecValue reply;
  };
  // Shared by the rows that need just a conversation; "group" reaches the bridge as 3, ahead of
  // the target id.
  const CodecMap target{{"targetId", "bob"}, {"type", "group"}};
  // Some expected arguments are not in the call, because the plugin supplies them: a count of 0
  // for getConversationList with null arguments, the final 1 of GetHistoryMessages and
  // InsertMessage, and the QX:TxtMsg of insertMessage. For sendMessage, pushContent and pushData
  // may be absent or null, and both cases arrive as empty text. The oldest message id travels as
  // text and is passed on unchanged.
  const Case cases[] = {
      {"connect",
       CodecMap{{"token", "t"}, {"userId", "alice"}},
       "ConnectWithToken",
       {"t", "alice"},
       true},
      {"disconnect", CodecValue(), "Disconnect", {}, true},
      {"getCurrentConnectionStatus", CodecValue(), "GetConnectionStatus", {}, int32_t{7}},
      {"getTotalUnreadCount", CodecValue(), "GetTotalUnreadCount", {}, int32_t{7}},
      {"getConversationList", CodecValue(), "GetConversationList", {"0"}, kJson},
      {"getConversationList",
       CodecMap{{"count", int32_t{20}}},
       "GetConversationList",
       {"20"},
       kJson},
      {"getConversationListByPage",
       CodecMap{{"count", int32_t{5}}},
       "GetConversationList",
       {"5"},
       kJson},
      {"getConversation", target, "GetConversation", {"3", "bob"}, kJson},
      {"getHistoryMessages",
       CodecMap{{"targetId", "bob"},
                {"type", "private"},
                {"count", int32_t{20}},
                {"oldestMessageId", "1700000000123"},
                {"objectName", "QX:TxtMsg"}},
       "GetHistoryMessages",
       {"1", "bob", "1700000000123", "20", "QX:TxtMsg", "1"},
       kJson},
      {"clearMessagesUnreadStatus", target, "ClearMessagesUnreadStatus", {"3", "bob"}, true},
      {"removeConversation", target, "RemoveConversation", {"3", "bob"}, true},
      {"insertMessage",
       CodecMap{{"targetId", "bob"},
                {"type", "system"},
                {"senderUserId", "sys"},
                {"content", "{\"content\":\"c\"}"}},
       "InsertMessage",
       {"6", "bob", "sys", "QX:TxtMsg", "{\"content\":\"c\"}", "1"},
       kJson},
      {"sendMessage",
       CodecMap{{"targetId", "bob"},
                {"type", "private"},
                {"content", "{\"content\":\"hi\"}"},
                {"objectName", "QX:TxtMsg"},
                {"pushContent", "push"},
                {"pushData", "data"}},
       "IMSendMessage",
       {"1", "bob", "QX:TxtMsg", "{\"content\":\"hi\"}", "push", "data"},
       kJson},
      {"sendMessage",
       CodecMap{
           {"targetId", "bob"}, {"type", "private"}, {"content", "c"}, {"objectName", "QX:TxtMsg"}},
       "IMSendMessage",
       {"1", "bob", "QX:TxtMsg", "c", "", ""},
       kJson},
      {"sendMessage",
       CodecMap{{"targetId", "bob"},
                {"type", "private"},
                {"content", "c"},
                {"objectName", "QX:TxtMsg"},
                {"pushContent", CodecValue()},
                {"pushData", CodecValue()}},
       "IMSendMessage",
       {"1", "bob", "QX:TxtMsg", "c", "", ""},
       kJson},
      {"getMessage", CodecMap{{"messageId", int32_t{42}}}, "GetMessageById", {"42"}, kJson},
      {"setMessageContent",
       CodecMap{{"messageId", int32_t{42}}, {"content", "x"}, {"objectName", "QX:TxtMsg"}},
       "SetMessageContent",
       {"42", "x", "QX:TxtMsg"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Resetting for each row keeps the count of one call below about this row alone. The results
    // have to be set again after it. The rows for clearing, removing and setting content set no
    // flag, so they rely on the fake returning 1 after a reset.
    fake_chatbridge::Reset();
    fake_chatbridge::SetResultBytes(kJson);
    fake_chatbridge::SetIntResult(7);
    const auto reply = Call(c.method, c.args);
    ASSERT_TRUE(reply.replied);
    EXPECT_FALSE(reply.error.has_value());
    EXPECT_EQ(reply.value, c.reply);
    const auto calls = BridgeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, c.export_name);
    EXPECT_EQ(calls[0].args, c.export_args);
  }
  // Correct arguments must not leave a crash report behind.
  EXPECT_EQ(Captures(*crash_), 0u);
  // Each JSON result is printed between double quotes.
  size_t quoted = 0;
  for (const auto& line : console_.lines()) quoted += line == std::string("\"") + kJson + "\"";
  // Ten of the 17 rows reply with JSON: three list calls, getConversation, getHistoryMessages,
  // insertMessage, three sendMessage rows and getMessage. The count changes when such a row is
  // added or removed.
  EXPECT_EQ(quoted, 10u);
}

// The bridge's integer flag becomes a boolean reply: 0 gives false and not null, so the
// application can tell a refusal by the bridge from a failed call.
TEST_F(VeskcloudPluginTest, FlagsReplyTrueOnlyForOne) {
  const CodecMap target{{"targetId", "bob"}, {"type", "private"}};
  for (int32_t flag : {0, 1}) {
    fake_chatbridge::SetFlagResult(flag);
    EXPECT_EQ(Call("clearMessagesUnreadStatus", target).value, CodecValue(flag == 1));
    EXPECT_EQ(Call("removeConversation", target).value, CodecValue(flag == 1));
    EXPECT_EQ(
        Call("setMessageContent",
             CodecMap{{"messageId", int32_t{1}}, {"content", "x"}, {"objectName", "QX:TxtMsg"}})
            .value,
        CodecValue(flag == 1));
  }
}

// The match is exact and case-sensitive: "Private", the unknown "room" and empty text all map to
// 0. Such a text is not an error, and the bridge is still called with the 0.
TEST_F(VeskcloudPluginTest, ConversationTypeTextsMapToTheBridgesIntegers) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"private", "1"},         {"discussion", "2"}, {"group", "3"}, {"chatroom", "4"},
      {"customerservice", "5"}, {"system", "6"},     {"room", "0"},  {"", "0"},
      {"Private", "0"}};
  for (const Case& c : cases) {
    fake_chatbridge::Reset();
    fake_chatbridge::SetResultBytes("{}");
    Call("getConversation", CodecMap{{"targetId", "x"}, {"type", c.text}});
    const auto calls = BridgeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], c.want) << c.text;
  }
}

// Kinds are matched strictly, without conversion: 20 as a 64-bit integer is refused where a 32-bit
// one is wanted, and so are the text "42" and the double 1.0. A missing key, an argument that is
// no map and, for getConversationList, a map without count fail in the same way.
TEST_F(VeskcloudPluginTest, WrongArgumentKindsReplyNullWithOneCrashReport) {
  struct Case {
    const char* method;
    CodecValue args;
  };
  const Case cases[] = {
      {"init", CodecValue()},
      {"init", CodecMap{{"appKey", int32_t{1}}}},
      {"connect", CodecMap{{"token", "t"}}},
      {"connect", CodecMap{{"token", "t"}, {"userId", int32_t{5}}}},
      {"getConversationList", CodecMap{}},
      {"getConversationList", CodecMap{{"count", int64_t{20}}}},
      {"getConversationList", CodecValue("20")},
      {"getConversation", CodecMap{{"targetId", "bob"}, {"type", int32_t{1}}}},
      {"getHistoryMessages", CodecMap{{"targetId", "bob"},
                                      {"type", "private"},
                                      {"count", int64_t{20}},
                                      {"oldestMessageId", "0"},
                                      {"objectName", "QX:TxtMsg"}}},
      {"getHistoryMessages", CodecMap{{"targetId", "bob"},
                                      {"type", "private"},
                                      {"count", int32_t{20}},
                                      {"oldestMessageId", int32_t{0}},
                                      {"objectName", "QX:TxtMsg"}}},
      {"sendMessage", CodecMap{{"targetId", "bob"},
                               {"type", "private"},
                               {"content", "c"},
                               {"objectName", "QX:TxtMsg"},
                               {"pushContent", int32_t{1}}}},
      {"getMessage", CodecMap{{"messageId", int64_t{42}}}},
      {"getMessage", CodecMap{{"messageId", "42"}}},
      {"setMessageContent", CodecMap{{"messageId", 1.0}, {"content", "x"}, {"objectName", "o"}}},
      {"insertMessage", CodecMap{{"targetId", "bob"}, {"type", "private"}, {"content", "c"}}},
      {"clearMessagesUnreadStatus", CodecValue(std::vector<uint8_t>{1})},
  };
  size_t reports = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    fake_chatbridge::Reset();
    const auto reply = Call(c.method, c.args);
    ASSERT_TRUE(reply.replied);
    EXPECT_FALSE(reply.error.has_value());
    EXPECT_EQ(reply.value, CodecValue());
    // The arguments are checked before the bridge is reached, so a bad call has no effect there.
    EXPECT_TRUE(BridgeCalls().empty());
    // Raises the expected total by one per row, so both a missing report and a doubled one fail at
    // the row that caused it.
    EXPECT_EQ(Captures(*crash_), ++reports);
  }
  // Every report was flushed with the five-second limit.
  size_t flushes = 0;
  for (const auto& e : crash_->events()) {
    if (e.kind == FakeCrashReporter::Event::Kind::kFlush) {
      ++flushes;
      EXPECT_EQ(e.timeout, std::chrono::milliseconds(5000));
    }
  }
  // One flush per report: a report that is captured but not flushed would make this count fall
  // short.
  EXPECT_EQ(flushes, reports);
}

// The limit is tried on both sides. With a record buffer of 10240 bytes, a returned length of
// 10241 or 10240 gives null and 10239 is accepted, so a result must be shorter than its buffer.
// The list buffer is tried with one byte more than its size.
TEST_F(VeskcloudPluginTest, ResultsThatDoNotFitTheirBufferReplyNull) {
  struct Case {
    const char* method;
    CodecValue args;
    size_t length;
    bool fits;
  };
  const Case cases[] = {
      {"getMessage", CodecMap{{"messageId", int32_t{1}}}, kRecordBufferBytes + 1, false},
      {"getMessage", CodecMap{{"messageId", int32_t{1}}}, kRecordBufferBytes, false},
      {"getMessage", CodecMap{{"messageId", int32_t{1}}}, kRecordBufferBytes - 1, true},
      {"getConversationList", CodecValue(), kListBufferBytes + 1, false},
  };
  size_t reports = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.length));
    // Sets only the length the bridge reports and no result bytes, so a length past the buffer's
    // end can be tried without anything being written there.
    fake_chatbridge::SetReturnedLength(c.length);
    const auto reply = Call(c.method, c.args);
    ASSERT_TRUE(reply.replied);
    if (c.fits) {
      // The zero-filled buffer, as long as the bridge said.
      ASSERT_TRUE(reply.value && reply.value->Is<std::string>());
      // A reply of 10239 zero bytes shows that the returned length decides where the text ends,
      // and not the first zero byte.
      EXPECT_EQ(reply.value->Get<std::string>(), std::string(c.length, '\0'));
    } else {
      EXPECT_EQ(reply.value, CodecValue());
      ++reports;
    }
    EXPECT_EQ(Captures(*crash_), reports);
  }
}

#if defined(__linux__)
// One "VmHWM:"-style figure of this process in KiB, -1 when absent.
long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The field has to start the line. atol then skips the blanks before the figure and stops at
    // the unit after it.
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

// A list call touches the pages its result reaches, not the whole list
// buffer: the process's peak resident memory grows by far less than one
// buffer over several calls.
TEST_F(VeskcloudPluginTest, ListCallsMakeOnlyTheReachedPagesResident) {
  // Under the sanitizers their own allocators decide what a zeroed block
  // makes resident (ThreadSanitizer writes every byte; AddressSanitizer was
  // seen making most of the block resident), so the plain build checks it.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's allocator decides what a zeroed block makes resident";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
  GTEST_SKIP() << "a sanitizer's allocator decides what a zeroed block makes resident";
#endif
#endif
  // 64 KiB is tiny beside the 50 MiB buffer, so growth near the buffer's size could not come from
  // the results themselves.
  const std::string result(64 * 1024, 'x');
  fake_chatbridge::SetResultBytes(result);
  const CodecMap history{{"targetId", "bob"},
                         {"type", "private"},
                         {"count", int32_t{20}},
                         {"oldestMessageId", "0"},
                         {"objectName", "QX:TxtMsg"}};
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the peak starts again from what is resident now
    // The stream holds the write back until it is flushed. Checking here catches a system that
    // refuses the reset; the old, higher peak would otherwise stay and hide any growth.
    ASSERT_TRUE(reset.flush()) << "cannot reset the peak resident memory";
  }
  const long before = StatusKiB("VmHWM:");
  ASSERT_GT(before, 0);
  // Both list methods run several times, so a buffer made resident by either of them, or by a
  // later call, would show in the peak.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Call("getConversationList").value, CodecValue(result));
    EXPECT_EQ(Call("getHistoryMessages", history).value, CodecValue(result));
  }
  const long grown_kib = StatusKiB("VmHWM:") - before;
  // The limit is 52428800 / 1024 / 2 = 25600 KiB, half a list buffer. Touching one whole buffer
  // would add about 51200 KiB and fail, while the small results and the test's own use stay far
  // below.
  EXPECT_LT(grown_kib, static_cast<long>(kListBufferBytes / 1024 / 2));
}
#endif

// List buffers are reused across calls and never cleared: each reply is
// exactly the bytes of its own result, however long the one before it was.
TEST_F(VeskcloudPluginTest, AShortListAfterALongOneRepliesOnlyItsOwnBytes) {
  const CodecMap history{{"targetId", "bob"},
                         {"type", "private"},
                         {"count", int32_t{20}},
                         {"oldestMessageId", "0"},
                         {"objectName", "QX:TxtMsg"}};
  const struct {
    const char* method;
    CodecValue args;
  } kCalls[] = {{"getConversationList", CodecValue()}, {"getHistoryMessages", history}};
  for (const auto& c : kCalls) {
    SCOPED_TRACE(c.method);
    // The order matters: a long result goes first, so its bytes could show up behind the 3 bytes
    // of "[1]" if the length were taken from anything but the current result. The empty result
    // must come back as empty text, not as null, and the last one checks that the buffer still
    // works after it.
    for (const std::string& result :
         {std::string(4096, 'x'), std::string("[1]"), std::string(), std::string("[2,3]")}) {
      fake_chatbridge::SetResultBytes(result);
      EXPECT_EQ(Call(c.method, c.args).value, CodecValue(result));
    }
  }
}

TEST_F(VeskcloudPluginTest, InvalidUtf8InAResultBecomesReplacementCharacters) {
  // FF can never start a character, and C3 needs a continuation byte but meets the quote. Each
  // becomes one replacement character (EF BF BD), and the quote is kept, so the JSON stays well
  // formed.
  fake_chatbridge::SetResultBytes("{\"content\":\"a\xFF\xC3\"}");
  const auto reply = Call("getMessage", CodecMap{{"messageId", int32_t{1}}});
  const std::string want = "{\"content\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"}";
  EXPECT_EQ(reply.value, CodecValue(want));
  const auto lines = console_.lines();
  // The console gets the repaired text as well, not the raw bytes.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "\"" + want + "\""), lines.end());
}

// Both methods are answered by the plugin itself. Each prints the same line, hence the count of
// two.
TEST_F(VeskcloudPluginTest, LogoutAndClearNotificationsAnswerTrueAndCallNothing) {
  for (const char* method : {"logout", "clearNotifications"}) {
    EXPECT_EQ(Call(method).value, CodecValue(true)) << method;
  }
  EXPECT_TRUE(BridgeCalls().empty());
  const auto lines = console_.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "vesk cloud method not implement"), 2);
}

TEST_F(VeskcloudPluginTest, InitRegistersTheCallbacksInOrderAndEventsReachTheApplication) {
  ASSERT_EQ(Call("init", CodecMap{{"appKey", "k1"}}).value, CodecValue(true));
  Strings names;
  for (const auto& c : BridgeCalls()) names.push_back(c.name);
  // The application key goes to the bridge before any callback is set, and the five callbacks
  // follow in this fixed order. A changed order fails here even if all of them are still
  // registered.
  EXPECT_EQ(names, (Strings{"InitWithAppkey", "SetMessageCallback", "SetConnectCallback",
                            "SetSendProgressCallback", "SetSendSuccessCallback",
                            "SetSendFailureCallback"}));
  EXPECT_EQ(BridgeCalls()[0].args, Strings{"k1"});

  const std::string raw = "{\"content\":\"a\xFF\"}";
  ASSERT_TRUE(fake_chatbridge::FireMessage(raw.c_str()));
  ASSERT_TRUE(fake_chatbridge::FireProgress(kJson, 40));
  ASSERT_TRUE(fake_chatbridge::FireSuccess(kJson, 9));
  ASSERT_TRUE(fake_chatbridge::FireFailure(kJson, 30003));
  // Waits until four sends are recorded, so the list read next is complete.
  ASSERT_TRUE(messenger_.WaitForSent(4));

  const auto sent = deskhost::testing::SentCalls(messenger_, kChannel);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].method, "onMessage");
  EXPECT_EQ(sent[0].arguments, CodecValue(std::string("{\"content\":\"a\xEF\xBF\xBD\"}")));
  EXPECT_EQ(sent[1].method, "sendImageMessage.onProgress");
  EXPECT_EQ(sent[1].arguments,
            CodecValue(CodecMap{{"messageId", int32_t{0}}, {"pct", int32_t{40}}}));
  EXPECT_EQ(sent[2].method, "msgSendOk");
  // The second value given to FireSuccess, 9 here, does not appear in the event; the application
  // gets the message JSON alone.
  EXPECT_EQ(sent[2].arguments, CodecValue(kJson));
  EXPECT_EQ(sent[3].method, "msgSendFailed");
  EXPECT_EQ(
      sent[3].arguments,
      CodecValue(CodecMap{{"errCode", int32_t{30003}}, {"errMessage", ""}, {"message", kJson}}));

  const auto lines = console_.lines();
  // True when the two lines stand next to each other anywhere in the output. Each event prints a
  // heading and then its content, so finding the lines separately would not show that they belong
  // together.
  const auto after = [&](const std::string& first, const std::string& second) {
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i] == first && lines[i + 1] == second) return true;
    }
    return false;
  };
  // One message is printed twice, under a heading from the callback and again under the method
  // name it is sent as. The texts are compared letter for letter, including the spelling of this
  // heading.
  EXPECT_TRUE(after("veskcloug: onMessage", "{\"content\":\"a\xEF\xBF\xBD\"}"));
  EXPECT_TRUE(after("onMessage", "{\"content\":\"a\xEF\xBF\xBD\"}"));
  EXPECT_TRUE(after("goOnSendMessageProgress", kJson));
  // Map arguments are printed as map[key:value ...]. In the failure line below, the empty
  // errMessage leaves nothing between its colon and the next space.
  EXPECT_TRUE(after("sendImageMessage.onProgress", "map[messageId:0 pct:40]"));
  EXPECT_TRUE(after("goOnSendMessageOk", kJson));
  EXPECT_TRUE(after("msgSendOk", kJson));
  EXPECT_TRUE(after("goOnSendMessageFailed", kJson));
  EXPECT_TRUE(
      after("msgSendFailed", std::string("map[errCode:30003 errMessage: message:") + kJson + "]"));

  // A failed send is printed on one line and the callback still returns.
  messenger_.SetFailSends(true);
  ASSERT_TRUE(fake_chatbridge::FireSuccess(kJson, 0));
  // Sends work again from here, so the simulated failure covers just the one event above.
  messenger_.SetFailSends(false);
  EXPECT_NE(console_.lines().back().find("failed to send message"), std::string::npos)
      << console_.lines().back();
}

// A peer's invalid UTF-8 reaches the application repaired in every event
// that carries message JSON, so the event stays decodable.
TEST_F(VeskcloudPluginTest, EventsCarryValidUtf8) {
  ASSERT_EQ(Call("init", CodecMap{{"appKey", "k1"}}).value, CodecValue(true));
  // The bytes in turn: C3 is followed by 28, an ordinary "(", so C3 is replaced and "(" is kept.
  // ED A0 80 encodes a surrogate, which UTF-8 forbids, and gives three replacements. F0 9F 98 is
  // the start of a four-byte character cut short, and gives one. That makes five in all.
  const std::string raw = "{\"content\":\"a\xC3\x28\xED\xA0\x80\xF0\x9F\x98\"}";
  const std::string repaired =
      // A bad continuation; a surrogate (three subparts); a cut sequence (one).
      "{\"content\":\"a\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}";
  // The progress event has no row because it carries two integers and no message JSON.
  const struct {
    const char* method;
    std::function<bool()> fire;
    CodecValue want;
  } cases[] = {
      {"onMessage", [&] { return fake_chatbridge::FireMessage(raw.c_str()); }, repaired},
      {"msgSendOk", [&] { return fake_chatbridge::FireSuccess(raw.c_str(), 0); }, repaired},
      {"msgSendFailed", [&] { return fake_chatbridge::FireFailure(raw.c_str(), 30003); },
       CodecMap{{"errCode", int32_t{30003}}, {"errMessage", ""}, {"message", repaired}}},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ASSERT_TRUE(c.fire());
    // The messenger keeps its earlier calls, so the count to wait for is the running total and the
    // newest event is the last in the list.
    ASSERT_TRUE(messenger_.WaitForSent(++n));
    const auto sent = deskhost::testing::SentCalls(messenger_, kChannel);
    ASSERT_EQ(sent.size(), n);
    EXPECT_EQ(sent.back().method, c.method);
    EXPECT_EQ(sent.back().arguments, c.want);
  }
}

// The program's messenger ends with the run while the chat library keeps
// calling back from its own threads: each late event prints the failed send
// on one line and never reaches the ended messenger's memory.
TEST_F(VeskcloudPluginTest, EventsAfterTheMessengersEndPrintTheFailedSend) {
  // Takes the place of messenger_ in this test. The init call must go through it too, because the
  // second InitPlugin has moved the channel there.
  deskhost::testing::EndingMessenger ending;
  ASSERT_TRUE(plugin_.InitPlugin(ending.get()).ok());
  ASSERT_EQ(
      deskhost::testing::CallMethod(ending.get(), kChannel, "init", CodecMap{{"appKey", "k1"}})
          .value,
      CodecValue(true));
  ending.End();

  const struct {
    const char* what;
    std::function<bool()> fire;
  } events[] = {
      {"message", [] { return fake_chatbridge::FireMessage(kJson); }},
      {"send success", [] { return fake_chatbridge::FireSuccess(kJson, 0); }},
      {"send failure", [] { return fake_chatbridge::FireFailure(kJson, 30003); }},
  };
  for (const auto& e : events) {
    SCOPED_TRACE(e.what);
    ASSERT_TRUE(e.fire());
    // Compared with the last line because the event's own lines are printed first; the failure has
    // to be the one that ends the output.
    EXPECT_EQ(console_.lines().back(), "failed to send methodcall: failed to send message");
  }
}

// Two threads meet here before each round.
class TwoPartyBarrier {
 public:
  // The first thread to arrive sleeps; the second resets the count, starts a new generation and
  // wakes it. Waiting on the generation and not on arrived_ matters, since the second thread may
  // come back for the next round, making arrived_ 1 again, before the first has woken. The check
  // also covers a wake-up without cause. It works for two threads only.
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t generation = generation_;
    if (++arrived_ == 2) {
      arrived_ = 0;
      ++generation_;
      met_.notify_all();
      return;
    }
    met_.wait(lock, [&] { return generation_ != generation; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable met_;
  int arrived_ = 0;
  uint64_t generation_ = 0;
};

TEST_F(VeskcloudPluginTest, EachConnectionStatusIsSentOnceEvenFromTwoThreads) {
  ASSERT_EQ(Call("init", CodecMap{{"appKey", "k1"}}).value, CodecValue(true));
  // Just a repeat of the status sent last is dropped. 10, 10, 0, 0, 0, 11, 10 gives 10, 0, 11, 10:
  // the final 10 is sent again because 11 came between.
  for (int32_t status : {10, 10, 0, 0, 0, 11, 10}) fake_chatbridge::FireConnect(status);
  std::vector<int32_t> seen;
  // Read without waiting, so a status has to be sent by the time FireConnect returns.
  for (const auto& call : deskhost::testing::SentCalls(messenger_, kChannel)) {
    ASSERT_EQ(call.method, "onConnectStatus");
    seen.push_back(call.arguments.Get<int32_t>());
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{10, 0, 11, 10}));

  // Two library threads reporting the same new status at once: one send.
  // (A barrier of mutex and condition: MinGW's std::barrier can deadlock.)
  constexpr int kRounds = 300;
  TwoPartyBarrier sync;
  auto report = [&] {
    for (int round = 0; round < kRounds; ++round) {
      sync.arrive_and_wait();
      // Each round has a status not used before, starting at 1000, so it counts as a change for
      // whichever thread comes first. Neither thread can start the next round until the other has
      // finished this one, which keeps the rounds in order.
      fake_chatbridge::FireConnect(1000 + round);
    }
  };
  std::thread a(report), b(report);
  a.join();
  b.join();
  const auto calls = deskhost::testing::SentCalls(messenger_, kChannel);
  // Four sends from the first part and one per round make 304. A status let through twice would
  // raise the total, and a lost one would lower it.
  ASSERT_EQ(calls.size(), seen.size() + kRounds);
  for (int round = 0; round < kRounds; ++round) {
    // The total alone could hide a doubled status beside a lost one, so the value at each position
    // is checked too, from index 4 on.
    EXPECT_EQ(calls[seen.size() + round].arguments, CodecValue(int32_t{1000 + round}));
  }
}

}  // namespace
}  // namespace lumora::plugins::veskcloud
