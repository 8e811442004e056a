// The lifecycle, navigation and accessibility channels over the in-memory
// messenger.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/testing/console_capture.h"
#include "flutter/accessibility_plugin.h"
#include "flutter/lifecycle_plugin.h"
#include "flutter/navigation_plugin.h"
#include "flutter/plugin/json_method_codec.h"
#include "flutter/plugin/standard_codec.h"
#include "flutter/plugin/testing/in_memory_messenger.h"

namespace deskhost {
namespace {

using namespace std::chrono_literals;
using plugin::CodecValue;
using ::testing::ElementsAre;

// Turns payload bytes into a string so that a mismatch prints readable text. The length comes from
// the vector, so no terminating NUL is needed.
std::string text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(LifecyclePlugin, IconifyAndRestoreSendPausedThenResumed) {
  testing::InMemoryMessenger messenger;
  LifecyclePlugin lifecycle;
  ASSERT_TRUE(lifecycle.InitPlugin(messenger).ok());
  // The flag selects the event: true sends paused, false sends resumed. Both must arrive, in call
  // order.
  lifecycle.GlfwIconifyCallback(true);
  lifecycle.GlfwIconifyCallback(false);
  std::vector<std::string> sent;
  for (const auto& s : messenger.sent()) sent.push_back(s.channel + " " + text(s.bytes));
  EXPECT_THAT(sent, ElementsAre("flutter/lifecycle AppLifecycleState.paused",
                                "flutter/lifecycle AppLifecycleState.resumed"));
}

TEST(LifecyclePlugin, AFailedSendPrintsOneLineNamingTheEvent) {
  testing::InMemoryMessenger messenger;
  LifecyclePlugin lifecycle;
  ASSERT_TRUE(lifecycle.InitPlugin(messenger).ok());
  messenger.SetFailSends(true);
  // Capture starts after set-up and just before the callback, so the count of one line covers the
  // callback alone.
  testing::ConsoleCapture console;
  lifecycle.GlfwIconifyCallback(false);
  const auto lines = console.host_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The text is nested from the outside in: the plugin names the event, and the causes passed up
  // from the failed send follow, each after a colon.
  EXPECT_EQ(lines[0],
            "deskhost: Failed to send lifecycle event AppLifecycleState.resumed: failed to send "
            "outgoing message: failed to send message");
  EXPECT_TRUE(messenger.sent().empty());
}

TEST(NavigationPlugin, AnswersNothingAndCarriesRouteCalls) {
  testing::InMemoryMessenger messenger;
  NavigationPlugin navigation;
  ASSERT_TRUE(navigation.InitPlugin(messenger).ok());
  ASSERT_TRUE(messenger.HasHandler("flutter/navigation"));

  // The application's own call finds no method handler: "not implemented".
  auto call = plugin::JSONMethodCodec::Shared()->EncodeMethodCall(
      plugin::MethodCall("popRoute", plugin::JsonText{"null"}));
  // The reply must exist and hold zero bytes. has_value() tells an empty answer from no answer,
  // and it is asserted before the optional is dereferenced.
  auto delivery = messenger.Deliver("flutter/navigation", *call);
  ASSERT_TRUE(delivery.reply->Wait(5s));
  ASSERT_TRUE(delivery.reply->bytes().has_value());
  EXPECT_TRUE(delivery.reply->bytes()->empty());

  // This call goes the other way, from host to application. The earlier reply went to the delivery
  // and not to sent(), so exactly one message is expected here.
  ASSERT_TRUE(navigation.channel()->InvokeMethod("pushRoute", CodecValue("/chat")).ok());
  ASSERT_EQ(messenger.sent().size(), 1u);
  EXPECT_EQ(messenger.sent()[0].channel, "flutter/navigation");
  EXPECT_EQ(text(messenger.sent()[0].bytes), R"({"method":"pushRoute","args":"/chat"})");
}

TEST(AccessibilityPlugin, IgnoresEveryMessageAndAnswersNull) {
  testing::InMemoryMessenger messenger;
  AccessibilityPlugin accessibility;
  ASSERT_TRUE(accessibility.InitPlugin(messenger).ok());
  const auto codec = plugin::StandardMessageCodec::Shared();
  plugin::CodecMap announce;
  announce.emplace(CodecValue("type"), CodecValue("announce"));
  // Two shapes are tried: a map whose type is "announce", and a null message. Both must get the
  // same answer.
  for (const CodecValue& message : {CodecValue(std::move(announce)), CodecValue()}) {
    auto bytes = codec->EncodeMessage(message);
    ASSERT_TRUE(bytes.ok());
    auto delivery = messenger.Deliver("flutter/accessibility", *bytes);
    ASSERT_TRUE(delivery.reply->Wait(5s));
    ASSERT_TRUE(delivery.reply->bytes().has_value());
    // The reply is decoded before it is checked, so the test depends on the value being null and
    // not on how null is laid out in bytes.
    auto reply = codec->DecodeMessage(*delivery.reply->bytes());
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(reply->IsNull());
  }
  // Answers are held by each delivery, so an empty sent() shows that the plugin started no message
  // of its own.
  EXPECT_TRUE(messenger.sent().empty());
}

}  // namespace
}  // namespace deskhost
