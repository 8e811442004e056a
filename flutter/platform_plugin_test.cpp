/*
 * Drives the plugin through encoded calls on an in-memory messenger, with a fake window that logs
 * each operation. call() sends a request, drains the window queue on the test thread until the
 * reply arrives, and decodes it into an Answer; without the draining, a handler that needs the
 * window would stay blocked. The tests then compare the answer with the window's log and the
 * threads in it. SetUp runs InitPlugin before Attach, as the plugin requires.
 */
#include "flutter/platform_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/console_capture.h"
#include "flutter/plugin/flutter_error.h"
#include "flutter/plugin/json_method_codec.h"
#include "flutter/plugin/testing/in_memory_messenger.h"

namespace deskhost {
namespace {

using namespace std::chrono_literals;
using plugin::CodecValue;
using plugin::JsonText;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Records every window operation with the thread that made it.
class FakeWindow : public PlatformWindow {
 public:
  struct Op {
    std::string what;
    std::thread::id thread;
  };

  // Not recursive: record() takes it too, so an operation calls record() before locking it for its
  // own field.
  std::mutex mu;
  std::vector<Op> ops;
  std::optional<std::string> clipboard;  // nullopt: no text on the clipboard
  std::string title = "Loading..";
  std::optional<Error> iconifyError;

  void SetClipboardString(const std::string& text) override {
    record("clipboard=" + text);
    std::lock_guard lock(mu);
    clipboard = text;
  }
  Result<std::string> GetClipboardString() override {
    record("read clipboard");
    std::lock_guard lock(mu);
    if (!clipboard) return Error("X11: Failed to convert selection to string");
    return *clipboard;
  }
  void SetTitle(const std::string& t) override {
    record("title=" + t);
    std::lock_guard lock(mu);
    title = t;
  }
  void Hide() override { record("hide"); }
  Status Iconify() override {
    record("iconify");
    std::lock_guard lock(mu);
    if (iconifyError) return *iconifyError;
    return Ok();
  }
  void SetShouldClose() override { record("close"); }

  std::vector<std::string> what() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& op : ops) out.push_back(op.what);
    return out;
  }
  // An empty log gives true, so this says nothing about whether the window was used.
  bool allOn(std::thread::id thread) {
    std::lock_guard lock(mu);
    for (const auto& op : ops) {
      if (op.thread != thread) return false;
    }
    return true;
  }

 private:
  void record(std::string what) {
    std::lock_guard lock(mu);
    ops.push_back({std::move(what), std::this_thread::get_id()});
  }
};

// What the application sees as the answer to one call.
struct Answer {
  bool replied = false;
  std::optional<std::string> result;  // JSON of a success reply
  std::string code, message;          // of an error reply
};

// The test thread plays the main thread: it delivers the calls and drains
// the plugin's window queue while waiting for the answer.
class PlatformPluginTest : public ::testing::Test {
 protected:
  // InitPlugin binds the queue to the calling thread, which makes the test thread its drainer.
  void SetUp() override {
    ASSERT_TRUE(plugin_.InitPlugin(messenger_).ok());
    window_ = std::make_shared<FakeWindow>();
    plugin_.Attach(window_);
  }
  // Releases handler tasks that a failed test may have left waiting for a drain.
  void TearDown() override { plugin_.CloseTasks(); }

  // With `pump`, alternates one drain with a wait of at most 1 ms, for up to 10 seconds; without
  // it, looks once for a reply that is already there. No reply gives an Answer with `replied`
  // false.
  Answer call(const std::string& method, const std::string& argsJson, bool pump = true) {
    auto bytes = plugin::JSONMethodCodec::Shared()->EncodeMethodCall(
        plugin::MethodCall(method, JsonText{argsJson}));
    EXPECT_TRUE(bytes.ok());
    auto delivery = messenger_.Deliver("flutter/platform", *bytes);
    EXPECT_TRUE(delivery.had_handler);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool replied = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pump) plugin_.ExecuteTasks();
      if (delivery.reply->Wait(pump ? 1ms : 0ms)) {
        replied = true;
        break;
      }
      if (!pump) break;
    }
    return decode(replied, *delivery.reply);
  }

  // Maps three outcomes: no reply or a reply without bytes leaves `replied` false, a success fills
  // `result`, a FlutterError fills `code` and `message`.
  static Answer decode(bool replied, testing::InMemoryMessenger::Reply& reply) {
    Answer a;
    if (!replied) return a;
    auto bytes = reply.bytes();
    if (!bytes) return a;
    a.replied = true;
    auto envelope = plugin::JSONMethodCodec::Shared()->DecodeEnvelope(*bytes);
    if (envelope.ok()) {
      // A null result is the text "null" here, so nullopt in `result` means that no success came
      // back.
      a.result = envelope->Get<JsonText>().text;
    } else if (const auto* e = envelope.error().As<plugin::FlutterError>()) {
      a.code = e->Code();
      a.message = e->Message();
    }
    return a;
  }

  // Declared before plugin_ and therefore destroyed after it, since the plugin keeps a pointer to
  // the messenger.
  testing::InMemoryMessenger messenger_;
  PlatformPlugin plugin_;
  std::shared_ptr<FakeWindow> window_;
};

TEST_F(PlatformPluginTest, ClipboardSetThenGetRoundTripsOnTheMainThread) {
  // The samples cover ASCII, characters of two, three and four UTF-8 bytes, and the empty string,
  // which must read back as text and not as a clipboard without any.
  for (const std::string text : {"plain", "h\u00e9llo \u2713 \U0001F600", ""}) {
    std::string json;
    ASSERT_TRUE(plugin::ToJson(CodecValue(text)).ok());
    const std::string quoted = *plugin::ToJson(CodecValue(text));
    Answer set = call("Clipboard.setData", R"({"text":)" + quoted + "}");
    ASSERT_TRUE(set.replied) << text;
    EXPECT_EQ(set.result, "null") << text;
    Answer get = call("Clipboard.getData", R"("text/plain")");
    ASSERT_TRUE(get.replied) << text;
    EXPECT_EQ(get.result, R"({"text":)" + quoted + "}") << text;
  }
  EXPECT_TRUE(window_->allOn(std::this_thread::get_id()));
}

// The failures come from different stages: arguments that do not decode, an unsupported type, and
// a clipboard without text, as the fake starts out. Only the last reaches the window.
TEST_F(PlatformPluginTest, DecodingAndClipboardFailuresAnswerErrors) {
  struct Case {
    const char* method;
    const char* args;
    std::string message;  // exact, or prefix when it ends in ": "
  } cases[] = {
      {"Clipboard.getData", R"("text/html")",
       "obtaining mime type text/html from clipboard is not yet supported in deskhost"},
      {"Clipboard.getData", R"("TEXT/PLAIN")",
       "obtaining mime type TEXT/PLAIN from clipboard is not yet supported in deskhost"},
      {"Clipboard.getData", R"("text/plain")",
       "failed to get string from clipboard: X11: Failed to convert selection to string"},
      {"Clipboard.getData", "7", "failed to decode json arguments for handleClipboardGetData: "},
      {"Clipboard.setData", R"({"text":5})",
       "failed to decode json arguments for handleClipboardSetData: "},
      {"Clipboard.setData", R"(["text"])",
       "failed to decode json arguments for handleClipboardSetData: "},
      {"SystemChrome.setApplicationSwitcherDescription", R"({"label":1,"primaryColor":2})",
       "failed to decode arguments: "},
      {"SystemChrome.setApplicationSwitcherDescription", R"({"label":"x","primaryColor":"red"})",
       "failed to decode arguments: "},
  };
  for (const auto& c : cases) {
    Answer a = call(c.method, c.args);
    ASSERT_TRUE(a.replied) << c.method << " " << c.args;
    EXPECT_EQ(a.code, "error") << c.args;
    // The detail after the prefix comes from lower layers, so it must be present but its wording
    // is left open.
    if (c.message.ends_with(": ")) {
      EXPECT_THAT(a.message, StartsWith(c.message)) << c.args;
      EXPECT_GT(a.message.size(), c.message.size()) << c.args;
    } else {
      EXPECT_EQ(a.message, c.message) << c.args;
    }
  }
  // Nothing but the one clipboard read touched the window.
  EXPECT_THAT(window_->what(), ElementsAre("read clipboard"));
}

TEST_F(PlatformPluginTest, TitleChangeSetsTheTitleThenRunsEveryStartUpCallbackEachTime) {
  // Written on the handler task and read after the replies, which are sent once the callbacks have
  // returned.
  std::vector<std::string> seen;  // the title each callback saw, in order
  plugin_.AddFlutterInitialized([&] { seen.push_back("first:" + window_->title); });
  plugin_.AddFlutterInitialized([&] { seen.push_back("second:" + window_->title); });

  // 4278190080 exceeds a signed 32-bit integer, so this call would fail if the colour check took
  // only that range.
  Answer a = call("SystemChrome.setApplicationSwitcherDescription",
                  R"({"label":"Lumora","primaryColor":4278190080})");
  EXPECT_EQ(a.result, "null");
  Answer b = call("SystemChrome.setApplicationSwitcherDescription",
                  R"({"label":"Chat \u00e9","primaryColor":1})");
  EXPECT_EQ(b.result, "null");

  EXPECT_THAT(window_->what(), ElementsAre("title=Lumora", "title=Chat \u00e9"));
  // Two callbacks and two titles give four entries; each callback sees the new title because the
  // window work finishes first.
  EXPECT_THAT(seen, ElementsAre("first:Lumora", "second:Lumora", "first:Chat \u00e9",
                                "second:Chat \u00e9"));
  EXPECT_TRUE(window_->allOn(std::this_thread::get_id()));
}

// The cast of 7 is a valid value of the enum, whose underlying type is fixed, and reaches the
// branch for unknown behaviours.
TEST_F(PlatformPluginTest, PopFollowsThePopBehavior) {
  struct Case {
    PopBehavior behavior;
    bool iconifyFails;
    std::vector<std::string> ops;
    std::optional<std::string> result;
    std::string message;
    std::vector<std::string> lines;
  } cases[] = {
      {PopBehavior::kNone, false, {}, "null", "", {}},
      {PopBehavior::kHide, false, {"hide"}, "null", "", {}},
      {PopBehavior::kIconify, false, {"iconify"}, "null", "", {}},
      {PopBehavior::kIconify,
       true,
       {"iconify"},
       std::nullopt,
       "failed to iconify window: no window manager",
       {"deskhost: error on iconifying window: no window manager"}},
      {PopBehavior::kClose, false, {"close"}, "null", "", {}},
      {static_cast<PopBehavior>(7),
       false,
       {},
       std::nullopt,
       "unknown pop behavior deskhost::popBehavior not implemented by platform handler",
       {}},
  };
  for (const auto& c : cases) {
    auto window = std::make_shared<FakeWindow>();
    if (c.iconifyFails) window->iconifyError = Error("no window manager");
    // Attaching again replaces the channel and its window, so each case starts with an empty log.
    plugin_.Attach(window);
    plugin_.SetPopBehavior(c.behavior);
    // Capture starts before the call, so that the plugin's line about a failed iconify is seen.
    testing::ConsoleCapture console;
    Answer a = call("SystemNavigator.pop", "null");
    const auto label = static_cast<int64_t>(c.behavior);
    ASSERT_TRUE(a.replied) << label;
    EXPECT_EQ(window->what(), c.ops) << label;
    EXPECT_EQ(a.result, c.result) << label;
    EXPECT_EQ(a.message, c.message) << label;
    // The channel adds its own line for every error reply; only this
    // plugin's line is checked here.
    std::vector<std::string> lines;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    for (const auto& l : console.host_lines()) {
      if (l.rfind("deskhost: error on iconifying", 0) == 0) lines.push_back(l);
    }
    EXPECT_EQ(lines, c.lines) << label;
    EXPECT_TRUE(window->allOn(std::this_thread::get_id()));
  }
}

TEST_F(PlatformPluginTest, NoOpRequestsAnswerAtOnceOnTheDeliveringThread) {
  for (const char* method :
       {"SystemChrome.setSystemUIOverlayStyle", "HapticFeedback.vibrate", "SystemSound.play"}) {
    // No draining: a synchronous handler answers within the delivery.
    Answer a = call(method, R"({"anything":[1,2]})", /*pump=*/false);
    ASSERT_TRUE(a.replied) << method;
    EXPECT_EQ(a.result, "null") << method;
  }
  EXPECT_TRUE(window_->what().empty());
}

TEST_F(PlatformPluginTest, ClosingTheQueueReleasesAWaitingHandlerWithoutTouchingTheWindow) {
  auto bytes = plugin::JSONMethodCodec::Shared()->EncodeMethodCall(
      plugin::MethodCall("Clipboard.setData", JsonText{R"({"text":"late"})"}));
  auto delivery = messenger_.Deliver("flutter/platform", *bytes);
  // The handler task is now waiting for a main loop that never drains.
  EXPECT_FALSE(delivery.reply->Wait(50ms));
  // Closing makes the blocked onMainThread return an error instead of running the clipboard write,
  // and the handler answers with it.
  plugin_.CloseTasks();
  ASSERT_TRUE(delivery.reply->Wait(5s));
  Answer a = decode(true, *delivery.reply);
  EXPECT_EQ(a.code, "error");
  // An entry here would mean that the queued write ran despite the close.
  EXPECT_TRUE(window_->what().empty());
}

}  // namespace
}  // namespace deskhost
