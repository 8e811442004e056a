/*
 * Drives an event channel through an in-memory messenger and checks the replies, the bytes sent,
 * the handler calls and the console lines. A test delivers an encoded "listen" or "cancel" and
 * waits for the reply, then waits for the recording handler to receive its sink, since OnListen
 * runs on a task that may lag behind the reply. Events sent through the sink end up in the
 * messenger's list of sent messages, where the tests read them back.
 */
#include "flutter/plugin/event_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testing/console_capture.h"
#include "base/testing/fake_crash_reporter.h"
#include "flutter/plugin/flutter_error.h"
#include "flutter/plugin/json_method_codec.h"
#include "flutter/plugin/standard_codec.h"
#include "flutter/plugin/testing/in_memory_messenger.h"

namespace deskhost::plugin {
namespace {

using deskhost::testing::ConsoleCapture;
using deskhost::testing::FakeCrashReporter;
using deskhost::testing::InMemoryMessenger;
using deskhost::testing::ScopedFakeCrashReporter;

const StandardMethodCodec& Codec() { return *StandardMethodCodec::Shared(); }

// Records the calls it gets, in order, and keeps every sink it was given.
class RecordingHandler : public StreamHandler {
 public:
  void OnListen(const CodecValue& arguments, std::shared_ptr<EventSink> sink) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back("listen " + ToString(arguments));
    // Log entry and sink are added under one lock, so once Sink(n) returns a sink, its "listen"
    // entry is in the log too.
    sinks_.push_back(std::move(sink));
    cv_.notify_all();
  }
  void OnCancel(const CodecValue& arguments) override {
    // Thrown before logging, so a failing cancel leaves no entry. The flag is atomic because
    // OnCancel may run on a task while the test thread sets it.
    if (throw_on_cancel) throw std::logic_error("cancel failed");
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back("cancel " + ToString(arguments));
    cv_.notify_all();
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  // Waits for the n-th sink (1-based).
  std::shared_ptr<EventSink> Sink(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers a sink that arrived before the wait. After ten seconds the caller
    // gets nullptr instead of hanging.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sinks_.size() >= n; });
    return sinks_.size() >= n ? sinks_[n - 1] : nullptr;
  }
  // The newest sink, or nullptr before the first listen.
  std::shared_ptr<EventSink> Latest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sinks_.empty() ? nullptr : sinks_.back();
  }
  std::atomic<bool> throw_on_cancel{false};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  std::vector<std::shared_ptr<EventSink>> sinks_;
};

// Member order matters: the channel is destroyed before the messenger it is registered with, and
// the console and crash captures are in place before either exists. handler_ is built after
// channel_, so the two are connected in SetUp.
class EventChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { channel_.SetStreamHandler(handler_); }

  // Returns once the reply is complete, which can be before the OnListen or OnCancel task has run.
  // Use Sink or WaitForTasks before checking the handler's log.
  std::shared_ptr<InMemoryMessenger::Reply> Call(const std::string& method, CodecValue args = {}) {
    auto delivery =
        messenger_.Deliver("ev", *Codec().EncodeMethodCall(MethodCall(method, std::move(args))));
    EXPECT_TRUE(delivery.status.ok());
    EXPECT_TRUE(delivery.reply->Wait());
    return delivery.reply;
  }
  std::vector<Bytes> SentBytes() {
    std::vector<Bytes> out;
    for (auto& s : messenger_.sent()) {
      EXPECT_EQ(s.channel, "ev");
      out.push_back(s.bytes);
    }
    return out;
  }

  ConsoleCapture console_;
  ScopedFakeCrashReporter crash_;
  InMemoryMessenger messenger_;
  EventChannel channel_{messenger_, "ev", StandardMethodCodec::Shared()};
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
};

TEST_F(EventChannelTest, ListenRepliesNullAndSinkSendsEnvelopes) {
  auto reply = Call("listen", "args");
  EXPECT_EQ(*reply->bytes(), *Codec().EncodeSuccessEnvelope(CodecValue()));
  auto sink = handler_->Sink(1);
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(handler_->log(), std::vector<std::string>{"listen args"});

  sink->Success(int32_t{1});
  sink->Error("E1", "bad", "d");
  sink->EndOfStream();
  sink->Success(int32_t{2});  // after the end: nothing
  sink->EndOfStream();        // nothing either
  EXPECT_TRUE(sink->HasEnded());
  // Five calls give three messages; the empty one marks the end of the stream.
  EXPECT_EQ(SentBytes(),
            (std::vector<Bytes>{*Codec().EncodeSuccessEnvelope(int32_t{1}),
                                *Codec().EncodeErrorEnvelope("E1", "bad", "d"), Bytes{}}));
}

TEST_F(EventChannelTest, SecondListenCancelsTheFirstAndKillsItsSink) {
  Call("listen", int32_t{1});
  // Waiting here fixes the log order; otherwise the first OnListen could still be pending when the
  // second listen calls OnCancel.
  auto first = handler_->Sink(1);
  Call("listen", int32_t{2});
  auto second = handler_->Sink(2);
  ASSERT_NE(second, nullptr);
  // The "cancel null" entry comes from the second listen, which passes null and not its own
  // argument 2.
  EXPECT_EQ(handler_->log(), (std::vector<std::string>{"listen 1", "cancel null", "listen 2"}));

  first->Success("old");
  first->EndOfStream();
  EXPECT_FALSE(first->HasEnded());  // replaced, not ended
  second->Success("new");
  EXPECT_EQ(SentBytes(), std::vector<Bytes>{*Codec().EncodeSuccessEnvelope("new")});
}

TEST_F(EventChannelTest, CancelStopsTheStream) {
  Call("listen");
  auto sink = handler_->Sink(1);
  auto reply = Call("cancel", "why");
  EXPECT_EQ(*reply->bytes(), *Codec().EncodeSuccessEnvelope(CodecValue()));
  channel_.WaitForTasks();
  EXPECT_EQ(handler_->log(), (std::vector<std::string>{"listen null", "cancel why"}));
  sink->Success(int32_t{1});
  EXPECT_TRUE(messenger_.sent().empty());
}

TEST_F(EventChannelTest, CancelWithoutListenerIsAnErrorEnvelope) {
  auto reply = Call("cancel");
  // No sink was ever installed, so the reply is an error envelope, which decodes to an Error with
  // a FlutterError payload.
  auto result = Codec().DecodeEnvelope(*reply->bytes());
  ASSERT_FALSE(result.ok());
  const FlutterError* fe = result.error().As<FlutterError>();
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Code(), "error");
  EXPECT_EQ(fe->Message(), "No active stream to cancel");
  EXPECT_TRUE(fe->Details().IsNull());
  EXPECT_EQ(console_.host_lines(),
            std::vector<std::string>{"deskhost: No active stream to cancel onEventChannel 'ev'"});
}

TEST_F(EventChannelTest, OtherMethodsAndMissingHandlerGetEmptyReplies) {
  EXPECT_TRUE(Call("pause")->bytes()->empty());
  // Without a handler, "listen" is answered before its method name is even looked at.
  channel_.SetStreamHandler(nullptr);
  EXPECT_TRUE(Call("listen")->bytes()->empty());
  EXPECT_EQ(
      console_.host_lines(),
      (std::vector<std::string>{
          "deskhost: no StreamHandler handler registered for method 'pause' on EventChannel 'ev'",
          "deskhost: no method handler registered for event channel 'ev'"}));
}

TEST_F(EventChannelTest, ExceptionInAStepIsReportedAndPrinted) {
  // No wait for OnListen is needed: the sink is installed on the delivering thread, so the second
  // listen finds one to cancel.
  Call("listen");
  // Can stay set until teardown, because closing the channel does not call OnCancel.
  handler_->throw_on_cancel = true;
  Call("listen");  // OnCancel(null) runs on this thread and throws
  auto events = crash_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].exception.type_name, "std::logic_error");
  EXPECT_EQ(events[1].timeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(console_.host_lines().back(),
            "deskhost: recovered from panic while handling message for event channel 'ev': cancel "
            "failed");
}

TEST_F(EventChannelTest, SendFailuresArePrinted) {
  Call("listen");
  auto sink = handler_->Sink(1);
  // A failed send neither ends the sink nor blocks later sends, so each of the three calls prints
  // its own line.
  messenger_.SetFailSends(true);
  sink->Success(int32_t{1});
  sink->Error("c", "m", CodecValue());
  sink->EndOfStream();
  EXPECT_EQ(console_.host_lines(),
            (std::vector<std::string>{"deskhost: failed to send Success message on event channel "
                                      "'ev', error: failed to send message",
                                      "deskhost: failed to send Error message on event channel "
                                      "'ev', error: failed to send message",
                                      "deskhost: failed to send EndOfStream message on event "
                                      "channel 'ev', error: failed to send message"}));
}

TEST_F(EventChannelTest, UndecodableMessageReturnsAnError) {
  auto delivery = messenger_.Deliver("ev", Bytes{0x07});
  ASSERT_FALSE(delivery.status.ok());
  EXPECT_EQ(delivery.status.error().words(), "failed to decode incoming message");
  ASSERT_TRUE(delivery.reply->Wait());
  // No value at all, unlike the empty reply that an unknown method gets.
  EXPECT_FALSE(delivery.reply->bytes().has_value());
}

// Sinks used from several threads while the application listens and cancels:
// every message that goes out is a whole, valid envelope.
TEST_F(EventChannelTest, SinksFromManyThreadsDuringListenAndCancel) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  Call("listen");
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      // Alternates between the newest sink and the first, long dead one.
      for (int n = 0; !stop; ++n) {
        auto sink = n % 4 == 0 ? handler_->Sink(1) : handler_->Latest();
        if (sink) sink->Success(int32_t{t});
        // At n = 0 and n = 100 this ends the first sink, at n = 50 the newest one (50 % 4 is 2),
        // so a stream can also end while it is live.
        if (sink && n % 50 == 0) sink->EndOfStream();
        std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < 30; ++i) {
    // i = 0 replaces the stream opened above; after that each cancel finds the sink of the listen
    // before it, 15 of each in total.
    Call(i % 2 == 0 ? "listen" : "cancel");
  }
  stop = true;
  // Senders must be finished before the sent messages are read, so that none is added during the
  // check.
  for (auto& s : senders) s.join();
  channel_.WaitForTasks();
  for (const Bytes& b : SentBytes()) {
    if (b.empty()) continue;  // an end of stream
    auto v = Codec().DecodeEnvelope(b);
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(v->Is<int32_t>());
  }
}

TEST(EventChannelJsonTest, EventsUseTheChannelCodec) {
  ConsoleCapture console;
  InMemoryMessenger messenger;
  EventChannel channel(messenger, "agora.message", JSONMethodCodec::Shared());
  auto handler = std::make_shared<RecordingHandler>();
  channel.SetStreamHandler(handler);
  auto d =
      messenger.Deliver("agora.message", Bytes{'{', '"', 'm', 'e', 't', 'h', 'o', 'd', '"', ':',
                                               '"', 'l', 'i', 's', 't', 'e', 'n', '"', '}'});
  ASSERT_TRUE(d.reply->Wait());
  const Bytes reply = d.reply->bytes().value_or(Bytes{});
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "[null]");
  handler->Sink(1)->Success(JsonText{R"({"event":"x"})"});
  auto sent = messenger.sent();
  ASSERT_EQ(sent.size(), 1u);
  // The event's raw JSON sits unquoted inside the envelope's array; it is not encoded again as a
  // string.
  EXPECT_EQ(std::string(sent[0].bytes.begin(), sent[0].bytes.end()), R"([{"event":"x"}])");
}

}  // namespace
}  // namespace deskhost::plugin

namespace deskhost::plugin {
namespace {

TEST(EventChannelLifetimeTest, SinkOutlivingItsChannelSendsNothing) {
  ConsoleCapture console;
  InMemoryMessenger messenger;
  auto handler = std::make_shared<RecordingHandler>();
  std::shared_ptr<EventSink> sink;
  {
    // The inner scope destroys the channel while the handler, the messenger and the sink live on.
    EventChannel channel(messenger, "ev", StandardMethodCodec::Shared());
    channel.SetStreamHandler(handler);
    auto d = messenger.Deliver("ev", *Codec().EncodeMethodCall(MethodCall("listen")));
    ASSERT_TRUE(d.reply->Wait());
    sink = handler->Sink(1);
    ASSERT_NE(sink, nullptr);
  }
  // The sink holds the core only weakly and closing cleared the active sink, so these calls return
  // before encoding or sending.
  sink->Success(int32_t{1});
  sink->EndOfStream();
  EXPECT_TRUE(messenger.sent().empty());
}

}  // namespace
}  // namespace deskhost::plugin
