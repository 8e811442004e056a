// The plugin in a process where voicebridge.dll is nowhere to be found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crash_reporter.h"
#include "base/testing/console_capture.h"
#include "base/testing/fake_crash_reporter.h"
#include "flutter/plugin/testing/call_method.h"
#include "plugins/agora/agora_plugin.h"

namespace lumora::plugins::agora {
namespace {

using deskhost::plugin::CodecMap;
using deskhost::plugin::CodecValue;
using deskhost::testing::FakeCrashReporter;

// Checks that a missing library costs the guarded methods only their result. InitPlugin still
// succeeds because exports are looked up per call, each guarded call replies null with one crash
// report, and the constant methods answer as usual.
TEST(VoiceRoomPluginMissingLibrary, GuardedMethodsReplyNullConstantsStillAnswer) {
  deskhost::testing::ScopedFakeCrashReporter crash;
  deskhost::testing::ConsoleCapture console;
  deskhost::testing::InMemoryMessenger messenger;
  VoiceRoomPlugin plugin;
  ASSERT_TRUE(plugin.InitPlugin(messenger).ok());

  struct Case {
    const char* method;
    CodecValue args;
  };
  // One sample of each handler shape matters here: a hand-written one with arguments, and the
  // no-argument kind in both reply forms. The arguments are valid, so the lookup is what fails.
  const Case guarded[] = {
      {"create", CodecMap{{"appId", "app"}}},
      {"joinChannel",
       CodecMap{{"token", "t"}, {"channelId", "c"}, {"uid", int32_t{1}}, {"info", ""}}},
      {"disableAudio", CodecValue()},
      {"getAudioMixingDuration", CodecValue()},
      {"destroy", CodecValue()},
  };
  // The reporter keeps its events for the whole test, so the counts grow: after the third call
  // there must be three captures and three flushes.
  size_t expected_reports = 0;
  for (const Case& c : guarded) {
    SCOPED_TRACE(c.method);
    const auto reply = deskhost::testing::CallMethod(messenger, kMethodChannel, c.method, c.args);
    ASSERT_TRUE(reply.replied);
    EXPECT_FALSE(reply.error.has_value());
    EXPECT_EQ(reply.value, CodecValue());
    ++expected_reports;
    // Each report is flushed with the crash client's limit.
    size_t captures = 0, flushes = 0;
    // Each comparison adds 0 or 1. A flush with any other timeout is not counted and would fail
    // the check below.
    for (const auto& e : crash->events()) {
      captures += e.kind == FakeCrashReporter::Event::Kind::kCapture;
      flushes += e.kind == FakeCrashReporter::Event::Kind::kFlush &&
                 e.timeout == deskhost::kCrashFlushTimeout;
    }
    EXPECT_EQ(captures, expected_reports);
    EXPECT_EQ(flushes, expected_reports);
  }
  EXPECT_EQ(
      deskhost::testing::CallMethod(messenger, kMethodChannel, "pauseAudio", CodecValue()).value,
      CodecValue(true));
  EXPECT_EQ(deskhost::testing::CallMethod(messenger, kMethodChannel,
                                          "setDefaultAudioRouteToSpeaker", CodecValue())
                .value,
            CodecValue("1"));

  // One line names the library, however many calls failed; the guard itself
  // prints nothing.
  std::vector<std::string> naming;
  for (const auto& line : console.lines()) {
    if (line.find("voicebridge.dll") != std::string::npos) naming.push_back(line);
  }
  // Five guarded calls failed by now, yet only one line may name the library. It must be exactly
  // one, so a silent failure is caught too.
  ASSERT_EQ(naming.size(), 1u) << ::testing::PrintToString(naming);
  EXPECT_EQ(naming[0].rfind("deskhost: voice rooms are unavailable: ", 0), 0u) << naming[0];
  // The channels outlive this test while its messenger does not, so they are moved to another one
  // first.
  ASSERT_TRUE(plugin.InitPlugin(deskhost::testing::ParkingMessenger()).ok());
}

}  // namespace
}  // namespace lumora::plugins::agora
