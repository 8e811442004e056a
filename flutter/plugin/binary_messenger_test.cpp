// Channels that outlive their messenger: what library threads meet when
// they send after the host's run has ended.
#include "flutter/plugin/binary_messenger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/testing/console_capture.h"
#include "flutter/plugin/basic_message_channel.h"
#include "flutter/plugin/event_channel.h"
#include "flutter/plugin/json_method_codec.h"
#include "flutter/plugin/method_channel.h"
#include "flutter/plugin/standard_codec.h"
#include "flutter/plugin/testing/ending_messenger.h"

namespace deskhost::plugin {
namespace {

using deskhost::testing::ConsoleCapture;
using deskhost::testing::EndingMessenger;
using deskhost::testing::InMemoryMessenger;

// Keeps the sink of the one "listen".
class SinkKeeper : public StreamHandler {
 public:
  void OnListen(const CodecValue&, std::shared_ptr<EventSink> sink) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
  }
  void OnCancel(const CodecValue&) override {}
  std::shared_ptr<EventSink> sink() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sink_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<EventSink> sink_;
};

TEST(ChannelAfterMessengerTest, EverySendFailsOnceTheMessengerHasEnded) {
  struct Case {
    const char* what;
    // Makes a channel on the messenger; returns the send to try after its
    // end, which gives the error text ("" for none) it met.
    std::function<std::function<std::string()>(InMemoryMessenger&)> setup;
    std::string want_error;      // the error the send returns
    std::string want_host_line;  // or the line it prints
  };
  const Case cases[] = {
      {"method call",
       [](InMemoryMessenger& m) {
         auto ch = std::make_shared<MethodChannel>(m, "m", StandardMethodCodec::Shared());
         return [ch] {
           Status s = ch->InvokeMethod("event", CodecValue(1));
           return s.ok() ? std::string() : s.error().Text();
         };
       },
       "failed to send methodcall: failed to send message", ""},
      {"method call with reply",
       [](InMemoryMessenger& m) {
         auto ch = std::make_shared<MethodChannel>(m, "m", StandardMethodCodec::Shared());
         return [ch] {
           auto r = ch->InvokeMethodWithReply("ask", CodecValue());
           return r.ok() ? std::string() : r.error().Text();
         };
       },
       "failed to send methodcall: failed to send message", ""},
      {"basic message",
       [](InMemoryMessenger& m) {
         auto ch = std::make_shared<BasicMessageChannel>(m, "b", StandardMessageCodec::Shared());
         return [ch] {
           Status s = ch->Send(CodecValue("x"));
           return s.ok() ? std::string() : s.error().Text();
         };
       },
       "failed to send outgoing message: failed to send message", ""},
      {"event on a live sink",
       [](InMemoryMessenger& m) {
         auto ch = std::make_shared<EventChannel>(m, "e", JSONMethodCodec::Shared());
         auto keeper = std::make_shared<SinkKeeper>();
         ch->SetStreamHandler(keeper);
         auto listen = JSONMethodCodec::Shared()->EncodeMethodCall(MethodCall("listen"));
         EXPECT_TRUE(m.Deliver("e", *listen).reply->Wait());
         ch->WaitForTasks();
         EXPECT_NE(keeper->sink(), nullptr);
         return [ch, keeper] {
           keeper->sink()->Success(CodecValue(1));
           return std::string();
         };
       },
       "",
       "deskhost: failed to send Success message on event channel 'e', error: failed to send "
       "message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConsoleCapture console;
    EndingMessenger messenger;
    std::function<std::string()> send = c.setup(messenger.get());
    messenger.End();
    EXPECT_EQ(send(), c.want_error);
    const auto lines = console.host_lines();
    if (c.want_host_line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.want_host_line});
    }
  }
}

// What a held send and the messenger's end leave behind, kept outside the
// messenger so the test can read it after the messenger is gone.
struct SendProbe {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;                // GUARDED_BY(mutex)
  bool released = false;               // GUARDED_BY(mutex)
  bool destroyed_during_send = false;  // GUARDED_BY(mutex)
  std::atomic<bool> destroyed{false};
};

// Its Send waits until the test lets it go, then notes whether the
// messenger's destructor had already finished.
class HeldMessenger : public InMemoryMessenger {
 public:
  explicit HeldMessenger(SendProbe& probe) : probe_(probe) {}
  ~HeldMessenger() override {
    CloseLink();
    probe_.destroyed.store(true);
  }
  Status Send(std::string_view channel, std::span<const uint8_t> message) override {
    {
      std::unique_lock<std::mutex> lock(probe_.mutex);
      probe_.entered = true;
      probe_.cv.notify_all();
      probe_.cv.wait(lock, [&] { return probe_.released; });
      probe_.destroyed_during_send = probe_.destroyed.load();
    }
    return InMemoryMessenger::Send(channel, message);
  }

 private:
  SendProbe& probe_;
};

TEST(ChannelAfterMessengerTest, TheMessengersEndWaitsForASendInFlight) {
  SendProbe probe;
  auto* held = new HeldMessenger(probe);
  std::shared_ptr<MessengerLink> link = held->link();
  MethodChannel channel(*held, "m", StandardMethodCodec::Shared());

  Status in_flight = Error("not sent");
  std::thread sender([&] { in_flight = channel.InvokeMethod("event", CodecValue()); });
  {
    std::unique_lock<std::mutex> lock(probe.mutex);
    probe.cv.wait(lock, [&] { return probe.entered; });
  }
  std::thread ender([held] { delete held; });
  // The end has begun: no send may start any more.
  while (!link->closed()) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> lock(probe.mutex);
    probe.released = true;
    probe.cv.notify_all();
  }
  sender.join();
  ender.join();

  EXPECT_TRUE(in_flight.ok());
  EXPECT_FALSE(probe.destroyed_during_send);
  EXPECT_TRUE(probe.destroyed.load());
  Status late = channel.InvokeMethod("event", CodecValue());
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "failed to send methodcall: failed to send message");
}

}  // namespace
}  // namespace deskhost::plugin
