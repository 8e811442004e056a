// The plugin in a process where chatbridge.dll is nowhere to be found.
#include <gtest/gtest.h>

#include <string>

#include "base/testing/console_capture.h"
#include "base/testing/fake_crash_reporter.h"
#include "flutter/plugin/testing/call_method.h"
#include "plugins/veskcloud/veskcloud_plugin.h"

namespace lumora::plugins::veskcloud {
namespace {

using deskhost::plugin::CodecMap;
using deskhost::plugin::CodecValue;
using deskhost::testing::FakeCrashReporter;

// Calls the plugin in a process without its library and checks that the application still gets an
// answer to each call. Methods that need the bridge reply null, with no error, and add one crash
// report per call; logout and clearNotifications need no bridge and reply true. InitPlugin has to
// succeed all the same, and the console names the library once for the whole run of failures.
TEST(VeskcloudPluginMissingLibrary, BridgeCallsReplyNullTheOthersStillAnswer) {
  deskhost::testing::ScopedFakeCrashReporter crash;
  deskhost::testing::ConsoleCapture console;
  deskhost::testing::InMemoryMessenger messenger;
  VeskcloudPlugin plugin;
  ASSERT_TRUE(plugin.InitPlugin(messenger).ok());

  struct Case {
    const char* method;
    CodecValue args;
  };
  const Case bridged[] = {
      {"init", CodecMap{{"appKey", "k1"}}},
      {"connect", CodecMap{{"token", "t"}, {"userId", "u"}}},
      {"getCurrentConnectionStatus", CodecValue()},
      {"getConversationList", CodecValue()},
      {"getMessage", CodecMap{{"messageId", int32_t{1}}}},
      {"disconnect", CodecValue()},
  };
  size_t expected_reports = 0;
  for (const Case& c : bridged) {
    SCOPED_TRACE(c.method);
    const auto reply = deskhost::testing::CallMethod(messenger, kChannel, c.method, c.args);
    ASSERT_TRUE(reply.replied);
    EXPECT_FALSE(reply.error.has_value());
    EXPECT_EQ(reply.value, CodecValue());
    ++expected_reports;
    size_t captures = 0;
    // The whole event list is counted again after each call, so the total has to climb from 1 to 6
    // in step with the rows.
    for (const auto& e : crash->events()) {
      captures += e.kind == FakeCrashReporter::Event::Kind::kCapture;
    }
    EXPECT_EQ(captures, expected_reports);
  }
  for (const char* method : {"logout", "clearNotifications"}) {
    EXPECT_EQ(deskhost::testing::CallMethod(messenger, kChannel, method, CodecValue()).value,
              CodecValue(true));
  }

  // One line names the library, however many calls failed.
  int naming = 0;
  for (const auto& line : console.host_lines()) {
    if (line.rfind("deskhost: chat is unavailable: ", 0) == 0) {
      ++naming;
      EXPECT_NE(line.find("chatbridge.dll"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(naming, 1);
  // The channel outlives this test but the local messenger does not, so the channel is moved to
  // another messenger first.
  ASSERT_TRUE(plugin.InitPlugin(deskhost::testing::ParkingMessenger()).ok());
}

}  // namespace
}  // namespace lumora::plugins::veskcloud
