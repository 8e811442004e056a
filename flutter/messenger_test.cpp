/*
 * Runs Messenger against a fake engine that records what it is given, with the test thread in the
 * role of the main thread. Incoming messages are injected through HandlePlatformMessage, and
 * replies show up in the fake only once the test drains engine_tasker(), which is why most tests
 * wait through drainUntil. Calls to SendWithReply run on a second thread, since they block until
 * the test thread has drained their tasks. The later tests cover Close and destruction while
 * replies or callers are still outstanding.
 */
#include "flutter/messenger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "base/console.h"
#include "flutter/testing/fake_messenger_engine.h"

namespace deskhost {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

using FakeEngine = testing::FakeMessengerEngine;

// Collects console lines for as long as it lives. Tests declare it before the engine and the
// messenger, so it is destroyed after them and still catches what they print on the way out.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    SetConsoleSinkForTesting([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  // The sink captures this, so it has to be taken out before the members go.
  ~ConsoleCapture() { SetConsoleSinkForTesting({}); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }

 private:
  // Guards lines, as the sink may be called from a thread other than the one reading.
  std::mutex mu;
  std::vector<std::string> lines;
};

embedder::PlatformMessage incoming(std::string channel, Bytes bytes, uint64_t handle) {
  embedder::PlatformMessage m;
  m.Channel = std::move(channel);
  m.Message = std::move(bytes);
  m.ResponseHandle = handle;
  return m;
}

// The test thread plays the main thread: it delivers messages and drains
// the reply queue until `done` holds or a second has passed.
template <class Pred>
bool drainUntil(Messenger& m, Pred done) {
  // Real time, not a fake clock. The limit is looked at only after done() has failed, so a
  // condition that already holds succeeds without draining anything.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    m.engine_tasker().ExecuteTasks();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Replies with its name, so the test sees which handler answered.
plugin::ChannelHandlerFunc answering(std::string name, std::vector<std::string>* calls = nullptr) {
  // The name is copied into the handler, but calls is a bare pointer: the vector has to outlive
  // every delivery to this handler.
  return [name, calls](std::span<const uint8_t>, std::unique_ptr<plugin::ResponseSender> r) {
    if (calls) calls->push_back(name);
    r->Send(Bytes(name.begin(), name.end()));
    return Ok();
  };
}

TEST(Messenger, LaterHandlerReplacesTheEarlierOne) {
  FakeEngine engine;
  Messenger m(engine);
  std::vector<std::string> calls;
  m.SetChannelHandler("ch", answering("first", &calls));
  m.SetChannelHandler("ch", answering("second", &calls));
  // Handle 7 must come back with the reply, which ties the answer to this message.
  m.HandlePlatformMessage(incoming("ch", {1}, 7));
  ASSERT_TRUE(drainUntil(m, [&] { return engine.replyCount() == 1; }));
  EXPECT_THAT(calls, ElementsAre("second"));
  EXPECT_EQ(engine.replies[0].handle, 7u);
  EXPECT_EQ(engine.replies[0].bytes, Bytes({'s', 'e', 'c', 'o', 'n', 'd'}));
}

TEST(Messenger, RemovedHandlerLeavesOneNoHandlerLineAndAnEmptyReply) {
  ConsoleCapture console;
  FakeEngine engine;
  Messenger m(engine);
  std::vector<std::string> calls;
  m.SetChannelHandler("ch", answering("first", &calls));
  // A null handler becomes an empty function, which SetChannelHandler takes as a removal.
  m.SetChannelHandler("ch", nullptr);
  m.HandlePlatformMessage(incoming("ch", {1}, 9));
  ASSERT_TRUE(drainUntil(m, [&] { return engine.replyCount() == 1; }));
  EXPECT_TRUE(calls.empty());
  EXPECT_THAT(console.Lines(), ElementsAre("deskhost: no handler found for channel ch"));
  // "Not implemented", which also frees the engine's handle.
  EXPECT_EQ(engine.replies[0].handle, 9u);
  EXPECT_TRUE(engine.replies[0].bytes.empty());
}

TEST(Messenger, RepliesReachTheEngineOnlyOnTheDrainingThread) {
  FakeEngine engine;
  Messenger m(engine);
  m.SetChannelHandler("sync", answering("a"));
  // A handler that replies later from a thread of its own.
  std::thread worker;
  // The handler runs inside HandlePlatformMessage, so worker is already started when that call
  // returns and can be joined below.
  m.SetChannelHandler(
      "async", [&worker](std::span<const uint8_t>, std::unique_ptr<plugin::ResponseSender> r) {
        worker = std::thread([r = std::move(r)] { r->Send({42}); });
        return Ok();
      });
  m.HandlePlatformMessage(incoming("sync", {}, 1));
  m.HandlePlatformMessage(incoming("async", {}, 2));
  // After the join both replies have been handed over, so a count of zero below means they are
  // held in the queue, not that the worker is late.
  worker.join();
  // Nothing is sent before the main thread drains the queue, even for the
  // reply made on the main thread itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(engine.replyCount(), 0u);
  ASSERT_TRUE(drainUntil(m, [&] { return engine.replyCount() == 2; }));
  for (const auto& reply : engine.replies) {
    EXPECT_EQ(reply.thread, std::this_thread::get_id());
  }
}

TEST(Messenger, ReplyWithoutResponseHandleIsDiscarded) {
  FakeEngine engine;
  Messenger m(engine);
  m.SetChannelHandler("ch", answering("x"));
  // With handle 0 the sender returns before it queues anything, so the drain below finds no reply
  // to pass on.
  m.HandlePlatformMessage(incoming("ch", {}, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  m.engine_tasker().ExecuteTasks();
  EXPECT_EQ(engine.replyCount(), 0u);
}

TEST(Messenger, HandlerErrorAndRefusedReplyArePrinted) {
  ConsoleCapture console;
  FakeEngine engine;
  // Anything but kResultSuccess counts as a refusal.
  engine.replyResult = 3;
  Messenger m(engine);
  m.SetChannelHandler("bad",
                      [](std::span<const uint8_t>, std::unique_ptr<plugin::ResponseSender> r) {
                        // The reply comes first here but its line comes last: Send only queues it,
                        // the handler's error is printed as soon as the handler returns, and the
                        // refusal is met later, during the drain.
                        r->Send({1});
                        return Status(Error("boom"));
                      });
  m.HandlePlatformMessage(incoming("bad", {}, 5));
  ASSERT_TRUE(drainUntil(m, [&] { return console.Lines().size() == 2; }));
  EXPECT_THAT(console.Lines(),
              ElementsAre("deskhost: handling message on channel bad failed: boom",
                          "deskhost: failed sending response for message on channel bad"));
}

TEST(Messenger, SendCopiesThePayloadWithoutHandleAndFailsWhenRefused) {
  FakeEngine engine;
  Messenger m(engine);
  const Bytes payload = {1, 2, 3};
  ASSERT_TRUE(m.Send("out", payload).ok());
  // An empty payload is still sent as a message of its own.
  ASSERT_TRUE(m.Send("empty", {}).ok());
  ASSERT_EQ(engine.sent.size(), 2u);
  EXPECT_EQ(engine.sent[0].Channel, "out");
  EXPECT_EQ(engine.sent[0].Message, payload);
  EXPECT_EQ(engine.sent[0].ResponseHandle, 0u);
  EXPECT_TRUE(engine.sent[1].Message.empty());

  engine.sendResult = -1;  // the binding's answer once the engine is shut down
  Status s = m.Send("out", payload);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "failed to send message");
}

TEST(Messenger, SendWithReplyWaitsForTheReplyAndReleasesTheHandle) {
  FakeEngine engine;
  Messenger m(engine);
  // A separate thread is needed: SendWithReply waits for tasks that this thread runs in
  // drainUntil, so calling it here would wait for itself.
  auto result = std::async(std::launch::async, [&] { return m.SendWithReply("ask", Bytes{7}); });
  // The handle is made and the message sent when the main thread drains.
  std::function<void(Bytes)> reply;
  uint64_t handle = 0;
  ASSERT_TRUE(drainUntil(m, [&] {
    std::lock_guard lock(engine.mu);
    if (engine.sent.empty()) return false;
    handle = engine.sent[0].ResponseHandle;
    // The callback is copied out so that it can be called further down without holding the
    // engine's lock.
    reply = engine.pending[handle];
    return true;
  }));
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(engine.sent[0].Message, Bytes{7});
  // Not answered yet: the caller still waits.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  reply(Bytes{8, 9});  // as the engine delivers it, on the main thread
  // The answer alone does not finish the call. The woken caller hands the release of the handle to
  // the main thread and waits for it, so draining has to go on until the future is ready.
  ASSERT_TRUE(drainUntil(
      m, [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto got = result.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Bytes({8, 9}));
  EXPECT_THAT(engine.released, ElementsAre(handle));
}

// Both failures happen inside the first main-thread task. Without a handle nothing is sent and
// there is nothing to release; with a refused send, handle 100 has already been made and must be
// given back.
TEST(Messenger, SendWithReplyErrors) {
  struct Case {
    const char* name;
    bool failHandles;
    int32_t sendResult;
    std::string want;
    std::vector<uint64_t> released;
  } cases[] = {
      {"no handle", true, 0, "failed to create a response handle", {}},
      {"engine shut down", false, -1, "failed to send message", {100}},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    engine.failHandles = c.failHandles;
    engine.sendResult = c.sendResult;
    Messenger m(engine);
    auto result = std::async(std::launch::async, [&] { return m.SendWithReply("ask", Bytes{1}); });
    ASSERT_TRUE(drainUntil(m, [&] {
      return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << c.name;
    auto r = result.get();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_EQ(engine.released, c.released) << c.name;  // released on this way out too
  }
}

TEST(Messenger, CloseReleasesACallerStillWaitingForItsReply) {
  FakeEngine engine;
  Messenger m(engine);
  auto result = std::async(std::launch::async, [&] { return m.SendWithReply("ask", Bytes{1}); });
  ASSERT_TRUE(drainUntil(m, [&] {
    std::lock_guard lock(engine.mu);
    return !engine.sent.empty();
  }));
  // Gives the caller time to get from the sent message to its wait. The result is the same if it
  // is slower: a slot registered before Close is cancelled by it, and a later caller sees the
  // closed path and cancels its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m.Close();  // the engine will never answer now
  // Nobody drains after Close, so the caller has to get out without another main-thread task being
  // run for it.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = result.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "failed to send message");
}

TEST(Messenger, CloseDropsQueuedRepliesAndLaterOnes) {
  FakeEngine engine;
  Messenger m(engine);
  m.SetChannelHandler("ch", answering("x"));
  m.HandlePlatformMessage(incoming("ch", {}, 1));
  m.Close();  // returns although nobody drained the queue
  // The two replies are dropped at different places: the first was queued and is discarded by
  // Close, the second is turned away by the closed flag before it is queued.
  m.HandlePlatformMessage(incoming("ch", {}, 2));
  // Would deliver either reply if it were still in the queue.
  m.engine_tasker().ExecuteTasks();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(engine.replyCount(), 0u);
}

// A handler's own thread may still reply while the window closes and the
// messenger goes away; the reply is dropped and touches nothing freed.
TEST(Messenger, ReplyAfterTheMessengerIsDestroyedIsDropped) {
  FakeEngine engine;
  std::unique_ptr<plugin::ResponseSender> kept;
  auto m = std::make_unique<Messenger>(engine);
  m->SetChannelHandler(
      "late", [&kept](std::span<const uint8_t>, std::unique_ptr<plugin::ResponseSender> r) {
        // Keeping the sender and returning Ok is how a handler answers later; the sender shares
        // ownership of the reply path.
        kept = std::move(r);
        return Ok();
      });
  m->HandlePlatformMessage(incoming("late", {}, 5));
  ASSERT_NE(kept, nullptr);
  // The destructor closes the path, but the kept sender holds it in memory, so the Send below
  // finds it closed and returns.
  m.reset();
  std::thread worker([&kept] { kept->Send({1}); });
  worker.join();
  kept.reset();
  EXPECT_EQ(engine.replyCount(), 0u);
}

}  // namespace
}  // namespace deskhost
