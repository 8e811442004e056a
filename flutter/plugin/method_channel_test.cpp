/*
 * Drives a MethodChannel from both ends over an in-memory messenger, checking replies, console
 * lines and crash reports. For incoming calls, a test registers handlers, encodes a call with the
 * standard codec, delivers its bytes on "ch", waits for the reply to settle and decodes the
 * envelope. For outgoing calls, the channel sends and the messenger records the bytes, answers
 * through a replier or is told to fail. A settled reply takes one of three forms that the tests
 * keep apart: an envelope, present but empty bytes, or no bytes at all. The last tests build their
 * own channels because they depend on lifetime and on a shared name.
 */
#include "flutter/plugin/method_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/testing/console_capture.h"
#include "base/testing/fake_crash_reporter.h"
#include "flutter/plugin/flutter_error.h"
#include "flutter/plugin/standard_codec.h"
#include "flutter/plugin/testing/in_memory_messenger.h"

namespace deskhost::plugin {
namespace {

using deskhost::testing::ConsoleCapture;
using deskhost::testing::FakeCrashReporter;
using deskhost::testing::InMemoryMessenger;
using deskhost::testing::ScopedFakeCrashReporter;

// The reference stays valid between calls because Shared() keeps its instance in a function-local
// static pointer.
const StandardMethodCodec& Codec() { return *StandardMethodCodec::Shared(); }

class MethodChannelTest : public ::testing::Test {
 protected:
  // Delivers a call as the application would and returns the reply.
  std::shared_ptr<InMemoryMessenger::Reply> Call(const std::string& method, CodecValue args = {}) {
    // EXPECT is used throughout this helper because gtest's ASSERT macros return without a value,
    // which a function returning a reply cannot do.
    auto bytes = Codec().EncodeMethodCall(MethodCall(method, std::move(args)));
    EXPECT_TRUE(bytes.ok());
    auto delivery = messenger_.Deliver("ch", *bytes);
    EXPECT_TRUE(delivery.status.ok());
    // A true result means the reply has settled, not that bytes came: a call whose handler throws
    // also gets past here, with bytes() unset.
    EXPECT_TRUE(delivery.reply->Wait());
    return delivery.reply;
  }
  // The decoded envelope of a reply that must have bytes.
  Result<CodecValue> Envelope(const std::shared_ptr<InMemoryMessenger::Reply>& reply) {
    // When bytes are missing the expectation fails, and decoding then goes on with an empty
    // buffer. That gives an envelope flag error instead of reading an unset optional.
    auto bytes = reply->bytes();
    EXPECT_TRUE(bytes.has_value());
    return Codec().DecodeEnvelope(bytes.value_or(Bytes{}));
  }

  // Members are destroyed in reverse order, so the channel goes first and waits for its running
  // tasks while the messenger, crash reporter and console capture still exist. Keep channel_ last.
  ConsoleCapture console_;
  ScopedFakeCrashReporter crash_;
  InMemoryMessenger messenger_;
  MethodChannel channel_{messenger_, "ch", StandardMethodCodec::Shared()};
};

TEST_F(MethodChannelTest, UnregisteredMethodGetsEmptyReplyAndOneLine) {
  auto reply = Call("nope");
  ASSERT_TRUE(reply->bytes().has_value());
  // Present but empty bytes differ from an absent reply: this is how an unhandled method is
  // answered, while a throwing handler leaves bytes() unset.
  EXPECT_TRUE(reply->bytes()->empty());
  // Comparing the whole vector also proves that nothing else was printed.
  EXPECT_EQ(console_.host_lines(),
            std::vector<std::string>{
                "deskhost: no method handler registered for method 'nope' on channel 'ch'"});
}

TEST_F(MethodChannelTest, SyncHandlersRunOnTheDeliveringThreadOthersOnTasks) {
  const auto delivering = std::this_thread::get_id();
  // Each flag starts at the opposite of the value expected later, so a handler that never runs
  // fails the test.
  std::atomic<bool> sync_on_delivering{false}, task_on_delivering{true};
  channel_.SetMethodCallHandlerSync("sync", [&](const CodecValue& args) -> Result<CodecValue> {
    sync_on_delivering = std::this_thread::get_id() == delivering;
    return args;
  });
  channel_.SetMethodCallHandler("task", [&](const CodecValue& args) -> Result<CodecValue> {
    task_on_delivering = std::this_thread::get_id() == delivering;
    return args;
  });

  // Delivered by hand because Call() waits without a limit of its own choosing, which would hide a
  // sync reply that arrives late.
  auto bytes = Codec().EncodeMethodCall(MethodCall("sync", int32_t{7}));
  auto delivery = messenger_.Deliver("ch", *bytes);
  // A sync reply exists as soon as the delivery returns.
  ASSERT_TRUE(delivery.reply->Wait(std::chrono::milliseconds(0)));
  EXPECT_EQ(*Envelope(delivery.reply), CodecValue(int32_t{7}));
  EXPECT_TRUE(sync_on_delivering);

  auto reply = Call("task", "x");
  EXPECT_EQ(*Envelope(reply), CodecValue("x"));
  EXPECT_FALSE(task_on_delivering);
}

// The two calls meet inside one handler. The first to enter counts 1 and waits, which releases the
// mutex; the second counts 2 and wakes it, so both return true. If calls ran one after another,
// the first would time out with the count at 1 and reply false, so the test fails instead of
// hanging.
TEST_F(MethodChannelTest, TaskHandlersRunSeveralAtOnce) {
  std::mutex mutex;
  std::condition_variable cv;
  int entered = 0;
  channel_.SetMethodCallHandler("wait", [&](const CodecValue&) -> Result<CodecValue> {
    std::unique_lock<std::mutex> lock(mutex);
    ++entered;
    cv.notify_all();
    // Only possible when both calls are inside the handler together.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered == 2; });
  });
  auto first = Codec().EncodeMethodCall(MethodCall("wait"));
  // Neither delivery may be waited for before the other is made, since each handler needs its
  // partner to finish.
  auto d1 = messenger_.Deliver("ch", *first);
  auto d2 = messenger_.Deliver("ch", *first);
  ASSERT_TRUE(d1.reply->Wait());
  ASSERT_TRUE(d2.reply->Wait());
  EXPECT_EQ(*Envelope(d1.reply), CodecValue(true));
  EXPECT_EQ(*Envelope(d2.reply), CodecValue(true));
}

TEST_F(MethodChannelTest, CatchAllGetsTheWholeCallOnATask) {
  const auto delivering = std::this_thread::get_id();
  std::atomic<bool> on_delivering{true};
  channel_.SetMethodCallHandler("known",
                                [](const CodecValue&) -> Result<CodecValue> { return "known"; });
  channel_.SetCatchAllHandler([&](const MethodCall& call) -> Result<CodecValue> {
    on_delivering = std::this_thread::get_id() == delivering;
    // Sending back both the name and the arguments shows that the catch-all receives the full
    // call, where a named handler is given just the arguments.
    return CodecList{call.method, call.arguments};
  });
  EXPECT_EQ(*Envelope(Call("other", int32_t{3})), (CodecValue(CodecList{"other", int32_t{3}})));
  EXPECT_FALSE(on_delivering);
  // A method with its own handler keeps it even though a catch-all is set.
  EXPECT_EQ(*Envelope(Call("known")), CodecValue("known"));
}

TEST_F(MethodChannelTest, RegistrationsReplaceAndRemove) {
  channel_.SetMethodCallHandler("m",
                                [](const CodecValue&) -> Result<CodecValue> { return int32_t{1}; });
  // Sync and task registrations share one name space: this replaces the task handler above, so the
  // reply is 2 and not 1.
  channel_.SetMethodCallHandlerSync(
      "m", [](const CodecValue&) -> Result<CodecValue> { return int32_t{2}; });
  EXPECT_EQ(*Envelope(Call("m")), CodecValue(int32_t{2}));

  // An empty function removes the registration. With no catch-all set yet, the call falls through
  // to the empty reply.
  channel_.SetMethodCallHandler("m", MethodHandlerFunc());
  EXPECT_TRUE(Call("m")->bytes()->empty());

  channel_.SetMethodCallHandler("a", [](const CodecValue&) -> Result<CodecValue> { return true; });
  channel_.ClearMethodCallHandlers();
  EXPECT_TRUE(Call("a")->bytes()->empty());

  channel_.SetCatchAllHandler([](const MethodCall&) -> Result<CodecValue> { return false; });
  // The cleared name now reaches the catch-all. Its false is still a full envelope, a success flag
  // and a value tag, so it cannot be mistaken for the empty reply.
  EXPECT_EQ(*Envelope(Call("a")), CodecValue(false));
}

TEST_F(MethodChannelTest, HandlerErrorsBecomeErrorEnvelopes) {
  // An error made with a code keeps it in the envelope, while a plain one is given the code
  // "error". Both kinds run on both handler paths.
  struct Case {
    const char* name;
    bool sync;
    Error error;
    std::string code;
  } cases[] = {
      {"coded task", false, Error::WithCode("E42", "bad input"), "E42"},
      {"coded sync", true, Error::WithCode("E42", "bad input"), "E42"},
      {"plain task", false, Error("bad input"), "error"},
      {"plain sync", true, Error("bad input"), "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the case by reference works because the array outlives the loop and Call() waits
    // for the reply before the next round replaces the handler.
    auto handler = [&c](const CodecValue&) -> Result<CodecValue> { return c.error; };
    if (c.sync) {
      channel_.SetMethodCallHandlerSync("m", handler);
    } else {
      channel_.SetMethodCallHandler("m", handler);
    }
    auto result = Envelope(Call("m"));
    ASSERT_FALSE(result.ok());
    // DecodeEnvelope returns an error envelope as a failed result carrying a FlutterError, so the
    // code, message and details are read through As.
    const FlutterError* fe = result.error().As<FlutterError>();
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(fe->Code(), c.code);
    EXPECT_EQ(fe->Message(), "bad input");
    EXPECT_TRUE(fe->Details().IsNull());
  }
  // Only the newest line is checked, which belongs to the last case, "plain sync".
  EXPECT_EQ(console_.host_lines().back(),
            "deskhost: handler for method 'm' on channel 'ch' returned an error: bad input");
}

TEST_F(MethodChannelTest, UnencodableReplyGivesEmptyReply) {
  // The handler succeeds, but the standard codec has no wire form for JsonText, so encoding fails
  // afterwards. The application sees the same empty reply as for an unregistered method, and the
  // console line tells them apart.
  channel_.SetMethodCallHandler(
      "m", [](const CodecValue&) -> Result<CodecValue> { return JsonText{"{}"}; });
  auto reply = Call("m");
  ASSERT_TRUE(reply->bytes().has_value());
  EXPECT_TRUE(reply->bytes()->empty());
  EXPECT_EQ(console_.host_lines().back(),
            "deskhost: failed to encode success envelope for method 'm' on channel 'ch', error: "
            "invalid type provided to message codec: type JsonText is not supported by "
            "StandardMessageCodec");
}

TEST_F(MethodChannelTest, ExceptionsAreReportedPrintedAndGetNoReply) {
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "sync" : "task");
    auto throwing = [](const CodecValue&) -> Result<CodecValue> {
      throw std::runtime_error("kaboom");
    };
    if (sync) {
      channel_.SetMethodCallHandlerSync("m", throwing);
    } else {
      channel_.SetMethodCallHandler("m", throwing);
    }
    // Events pile up across both rounds, so positions are taken relative to this count: with 2
    // events already present, the capture is at index 2 and the flush at 3.
    const size_t before = crash_->events().size();
    auto reply = Call("m");
    EXPECT_FALSE(reply->bytes().has_value());  // sender dropped, nothing sent
    // Read straight after Call(), so both events must be recorded before the reply is dropped. The
    // capture has to precede the flush for the flush to cover it.
    auto events = crash_->events();
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before].kind, FakeCrashReporter::Event::Kind::kCapture);
    EXPECT_EQ(events[before].exception.type_name, "std::runtime_error");
    EXPECT_EQ(events[before].exception.message, "kaboom");
    EXPECT_FALSE(events[before].exception.stack_trace.empty());
    EXPECT_EQ(events[before + 1].kind, FakeCrashReporter::Event::Kind::kFlush);
    EXPECT_EQ(events[before + 1].timeout, std::chrono::milliseconds(5000));
    EXPECT_EQ(console_.host_lines().back(),
              "deskhost: recovered from panic while handling call for method 'm' on channel 'ch': "
              "kaboom");
  }

  // A thrown value that is not a std::exception must be caught and reported too, under its own
  // type name.
  channel_.SetMethodCallHandler("int", [](const CodecValue&) -> Result<CodecValue> { throw 42; });
  Call("int");
  EXPECT_EQ(crash_->events().back().kind, FakeCrashReporter::Event::Kind::kFlush);
  // The flush is last, so the capture sits one place before it.
  EXPECT_EQ(crash_->events()[crash_->events().size() - 2].exception.type_name, "int");
}

TEST_F(MethodChannelTest, ArgumentOfAnotherKindThrowsInsideTheGuard) {
  // A handler reading an int32 that arrived as int64 hits the boundary.
  channel_.SetMethodCallHandler(
      "m", [](const CodecValue& args) -> Result<CodecValue> { return args.Get<int32_t>() + 1; });
  // The codec keeps integer width: an int32 1 arrives as int32 and gives 2, while an int64 1 makes
  // Get<int32_t> throw, which ends in no reply.
  EXPECT_EQ(*Envelope(Call("m", int32_t{1})), CodecValue(int32_t{2}));
  EXPECT_FALSE(Call("m", int64_t{1})->bytes().has_value());
}

TEST_F(MethodChannelTest, UndecodableMessageReturnsAnErrorAndNoReply) {
  // The first byte is the int32 tag, which needs four more bytes, and one remains. Decoding
  // therefore stops with "unexpected EOF" before the check that the name is a string.
  auto delivery = messenger_.Deliver("ch", Bytes{0x03, 0x01});
  ASSERT_FALSE(delivery.status.ok());
  EXPECT_EQ(delivery.status.error().Text(),
            "failed to decode incoming message: failed to decode method name: unexpected EOF");
  ASSERT_TRUE(delivery.reply->Wait());
  EXPECT_FALSE(delivery.reply->bytes().has_value());
}

TEST_F(MethodChannelTest, InvokeMethodSendsTheEncodedCall) {
  ASSERT_TRUE(channel_.InvokeMethod("onEvent", int32_t{5}).ok());
  auto sent = messenger_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].channel, "ch");
  EXPECT_EQ(sent[0].bytes, *Codec().EncodeMethodCall(MethodCall("onEvent", int32_t{5})));

  // The method name encodes, then the arguments fail. words() gives the outermost layer alone, and
  // cause() steps to the codec's own wrapping beneath it.
  auto unencodable = channel_.InvokeMethod("m", JsonText{"1"});
  ASSERT_FALSE(unencodable.ok());
  EXPECT_EQ(unencodable.error().words(), "failed to encode methodcall");
  EXPECT_EQ(unencodable.error().cause()->words(), "failed writing methodcall arguments");

  messenger_.SetFailSends(true);
  auto failed = channel_.InvokeMethod("m", {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "failed to send methodcall: failed to send message");
}

TEST_F(MethodChannelTest, InvokeMethodWithReplyDecodesTheEnvelope) {
  Bytes next_reply;
  // The replier captures next_reply by reference, so each assignment below sets the answer to the
  // next call.
  messenger_.SetAppReplier("ch", [&](std::span<const uint8_t>) { return next_reply; });

  next_reply = *Codec().EncodeSuccessEnvelope("ok");
  auto ok = channel_.InvokeMethodWithReply("m", {});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, CodecValue("ok"));

  next_reply = *Codec().EncodeErrorEnvelope("E7", "no", CodecValue());
  auto flutter_error = channel_.InvokeMethodWithReply("m", {});
  ASSERT_FALSE(flutter_error.ok());
  ASSERT_NE(flutter_error.error().As<FlutterError>(), nullptr);
  EXPECT_EQ(flutter_error.error().Text(), "Error E7 in Flutter: no (null)");

  // An empty answer has no flag byte to read, so the caller gets an error and not a null value.
  next_reply = {};
  auto empty = channel_.InvokeMethodWithReply("m", {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "failed reading envelope flag: EOF");

  messenger_.SetFailSends(true);
  EXPECT_EQ(channel_.InvokeMethodWithReply("m", {}).error().words(), "failed to send methodcall");
}

// Uses its own channel because the fixture's lives until teardown and could not be destroyed
// midway.
TEST(MethodChannelLifetimeTest, DestroyingTheChannelWaitsForItsTasks) {
  ConsoleCapture console;
  InMemoryMessenger messenger;
  std::atomic<bool> finished{false};
  auto channel = std::make_unique<MethodChannel>(messenger, "ch", StandardMethodCodec::Shared());
  channel->SetMethodCallHandler("slow", [&](const CodecValue&) -> Result<CodecValue> {
    // The delay makes it likely that the handler is still running when the channel is reset, so a
    // destructor that did not wait would be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
    return CodecValue();
  });
  auto delivery = messenger.Deliver("ch", *Codec().EncodeMethodCall(MethodCall("slow")));
  channel.reset();
  EXPECT_TRUE(finished);
  // The zero timeout shows that the reply had already settled when the destructor returned.
  EXPECT_TRUE(delivery.reply->Wait(std::chrono::milliseconds(0)));

  // The entry stays with the messenger; the application is told "not implemented".
  auto late = messenger.Deliver("ch", *Codec().EncodeMethodCall(MethodCall("slow")));
  ASSERT_TRUE(late.reply->Wait());
  EXPECT_TRUE(late.reply->bytes()->empty());
}

TEST(MethodChannelLifetimeTest, ASecondChannelOfTheSameNameServes) {
  ConsoleCapture console;
  InMemoryMessenger messenger;
  MethodChannel first(messenger, "ch", StandardMethodCodec::Shared());
  MethodChannel second(messenger, "ch", StandardMethodCodec::Shared());
  first.SetMethodCallHandlerSync(
      "m", [](const CodecValue&) -> Result<CodecValue> { return int32_t{1}; });
  second.SetMethodCallHandlerSync(
      "m", [](const CodecValue&) -> Result<CodecValue> { return int32_t{2}; });
  // Both channels have a handler for "m", and the reply of 2 shows that the later channel receives
  // the message.
  auto d = messenger.Deliver("ch", *Codec().EncodeMethodCall(MethodCall("m")));
  ASSERT_TRUE(d.reply->Wait());
  EXPECT_EQ(*Codec().DecodeEnvelope(*d.reply->bytes()), CodecValue(int32_t{2}));
}

}  // namespace
}  // namespace deskhost::plugin
