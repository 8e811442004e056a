// The system channels the Flutter framework uses, answered by the real lumora
// program: "flutter/platform" (clipboard, title), "flutter/lifecycle" and the
// start-up route on "flutter/navigation".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/host_harness.h"
#include "tests/host_syschan_wm.h"

namespace hosttest {
namespace {

using namespace std::chrono_literals;

void setWmState(unsigned long window, long state) { ASSERT_TRUE(SetWmState(window, state)); }

class HostSyschan : public ::testing::Test {
 protected:
  void start(const std::vector<std::pair<std::string, std::string>>& env = {}) {
    ParkPointer();
    host_.Start(env);
    window_ = host_.WindowId();
    ASSERT_NE(window_, 0u);
  }
  void TearDown() override {
    host_.CloseWindow();
    EXPECT_EQ(host_.WaitExit(20s), 0) << host_.Output();
  }

  // One call on "flutter/platform"; the stand-in's decoded reply.
  std::string platform(const std::string& method, const std::string& argsJson) {
    return host_.Send("flutter/platform", method, argsJson);
  }

  std::string title() { return Shell("xdotool getwindowname " + std::to_string(window_)); }

  // Messages the host sent on `channel`, as decoded by the stand-in,
  // waiting until there are `count`.
  std::vector<std::string> sentOn(const std::string& channel, size_t count) {
    return host_.SentOn(channel, count, 5s);
  }

  HostProcess host_;
  unsigned long window_ = 0;
};

TEST_F(HostSyschan, ClipboardSetThenGetAndTitleChange) {
  start();
  EXPECT_EQ(platform("Clipboard.setData", R"({"text":"héllo ✓ lumora"})"), R"({"result":null})");
  EXPECT_EQ(platform("Clipboard.getData", R"("text/plain")"),
            R"({"result":{"text":"héllo ✓ lumora"}})");

  EXPECT_EQ(title(), "Loading..\n");
  EXPECT_EQ(platform("SystemChrome.setApplicationSwitcherDescription",
                     R"({"label":"Lumora — chat","primaryColor":4278190080})"),
            R"({"result":null})");
  EXPECT_EQ(title(), "Lumora — chat\n");

  // The no-op requests answer empty.
  EXPECT_EQ(platform("HapticFeedback.vibrate", R"("HapticFeedbackType.lightImpact")"),
            R"({"result":null})");
}

TEST_F(HostSyschan, ClipboardGetDataWithHtmlAnswersItsError) {
  start();
  EXPECT_EQ(platform("Clipboard.getData", R"("text/html")"),
            R"({"error":{"code":"error","message":"obtaining mime type text/html from clipboard )"
            R"(is not yet supported in deskhost","details":null}})");
}

TEST_F(HostSyschan, IconifyThenRestoreSendsPausedThenResumed) {
  start();
  setWmState(window_, kIconicState);
  ASSERT_EQ(sentOn("flutter/lifecycle", 1).size(), 1u) << host_.Output();
  setWmState(window_, kNormalState);
  EXPECT_THAT(sentOn("flutter/lifecycle", 2),
              ::testing::ElementsAre(R"({"value":"AppLifecycleState.paused"})",
                                     R"({"value":"AppLifecycleState.resumed"})"))
      << host_.Output();
}

TEST_F(HostSyschan, StartUpRouteIsPushedOnEveryTitleChange) {
  start({{"DESKHOST_ROUTE", "/room/42?tab=chat"}});
  for (const char* label : {"first", "second"}) {
    EXPECT_EQ(platform("SystemChrome.setApplicationSwitcherDescription",
                       std::string(R"({"label":")") + label + R"(","primaryColor":0})"),
              R"({"result":null})");
  }
  EXPECT_THAT(sentOn("flutter/navigation", 2),
              ::testing::ElementsAre(R"({"method":"pushRoute","args":"/room/42?tab=chat"})",
                                     R"({"method":"pushRoute","args":"/room/42?tab=chat"})"))
      << host_.Output();
}

class HostSyschanNoRoute : public HostSyschan,
                           public ::testing::WithParamInterface<std::optional<std::string>> {};

TEST_P(HostSyschanNoRoute, TitleChangesPushNoRoute) {
  std::vector<std::pair<std::string, std::string>> env;
  if (GetParam()) env.emplace_back("DESKHOST_ROUTE", *GetParam());
  start(env);
  EXPECT_EQ(platform("SystemChrome.setApplicationSwitcherDescription",
                     R"({"label":"plain","primaryColor":0})"),
            R"({"result":null})");
  EXPECT_EQ(title(), "plain\n");
  // A route would have been sent before the reply; a later message from the
  // host is recorded after it, so once that one is in, none will come.
  setWmState(window_, kIconicState);
  ASSERT_EQ(sentOn("flutter/lifecycle", 1).size(), 1u);
  EXPECT_TRUE(sentOn("flutter/navigation", 0).empty());
}

INSTANTIATE_TEST_SUITE_P(UnsetAndEmpty, HostSyschanNoRoute,
                         ::testing::Values(std::nullopt, std::optional<std::string>("")),
                         [](const auto& info) { return info.param ? "Empty" : "Unset"; });

}  // namespace
}  // namespace hosttest
