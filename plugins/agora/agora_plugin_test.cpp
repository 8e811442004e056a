#include "plugins/agora/agora_plugin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/crash_reporter.h"
#include "base/testing/fake_crash_reporter.h"
#include "base/testing/unique_name.h"
#include "flutter/plugin/json_method_codec.h"
#include "flutter/plugin/testing/call_method.h"
#include "flutter/plugin/testing/ending_messenger.h"
#include "rtc_standin_control.h"
#include "standins/rtc_sdk/testing/wav_file.h"
#include "voicebridge/include/voicebridge.h"

namespace lumora::plugins::agora {
namespace {

using deskhost::plugin::CodecList;
using deskhost::plugin::CodecMap;
using deskhost::plugin::CodecValue;
using deskhost::plugin::MethodCall;
using deskhost::plugin::StandardMethodCodec;
using deskhost::testing::CallMethod;
using deskhost::testing::CallOutcome;
using deskhost::testing::FakeCrashReporter;
using deskhost::testing::InMemoryMessenger;
using deskhost::testing::ScopedFakeCrashReporter;

constexpr int kIdleLimitMs = 5000;

std::vector<std::string> engineCalls() {
  std::string text(1 << 16, '\0');
  const int n = rtc_standin_take_calls(text.data(), static_cast<int>(text.size()));
  // The count is capped at 65535, one less than the 65536 byte buffer, so a longer log is cut
  // short and resize does not pad it with NULs.
  text.resize(static_cast<size_t>(std::min<int>(n, static_cast<int>(text.size()) - 1)));
  std::vector<std::string> lines;
  std::stringstream in(text);
  // An empty log gives no lines at all, not one empty line, so it equals the empty list that tests
  // use for "nothing reached the engine".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts every report since the fake was installed, so callers compare the numbers from before and
// after a call.
size_t captures(FakeCrashReporter& r) {
  size_t n = 0;
  for (const auto& e : r.events()) n += e.kind == FakeCrashReporter::Event::Kind::kCapture;
  return n;
}
// Flushes with the crash client's limit, each following a report.
size_t flushes(FakeCrashReporter& r) {
  size_t n = 0;
  for (const auto& e : r.events()) {
    n += e.kind == FakeCrashReporter::Event::Kind::kFlush &&
         e.timeout == deskhost::kCrashFlushTimeout;
  }
  return n;
}

// Builds the expected reply apart from the plugin's own code. status(0) is a text of length one
// holding NUL, so it differs from an empty text.
std::string status(int32_t s) { return std::string(1, static_cast<char>(s)); }

// Gives each test a plugin on its own messenger with a fake crash reporter. The engine is not
// started here; tests that need one call Start.
class VoiceRoomPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plugin_.InitPlugin(messenger_).ok());
    rtc_standin_set_create_fails(0);
  }
  void TearDown() override {
    // The engine is destroyed while the fixture's messenger still has handlers, since the call
    // travels through it.
    Call("destroy", CodecValue());
    rtc_standin_set_create_fails(0);
    // The channels live on after the fixture, so they are pointed away from messenger_ before that
    // member is destroyed. Without this, a late event could be sent through a messenger that has
    // gone.
    ASSERT_TRUE(plugin_.InitPlugin(deskhost::testing::ParkingMessenger()).ok());
  }
  CallOutcome Call(const std::string& method, CodecValue args) {
    return CallMethod(messenger_, kMethodChannel, method, std::move(args));
  }
  // The engine started afresh, with the forwarders registered.
  void Start() {
    // Works with or without a running engine, as "destroy" must reply true either way. That lets
    // Start be called repeatedly within a loop.
    ASSERT_EQ(Call("destroy", CodecValue()).value, CodecValue(true));
    ASSERT_EQ(Call("create", CodecMap{{"appId", "app"}}).value, CodecValue(true));
    // Drops the log lines of the destroy and create above, so a test sees only its own calls.
    engineCalls();
  }
  // Method calls the host sent to the application on the voice channel.
  std::vector<MethodCall> SentCalls() {
    // Keeps the order in which the messages were sent, which the event tests rely on when they
    // compare by position. A message that cannot be decoded fails the test but does not stop the
    // collection.
    std::vector<MethodCall> out;
    for (const auto& s : messenger_.sent()) {
      if (s.channel != kMethodChannel) continue;
      auto call = StandardMethodCodec::Shared()->DecodeMethodCall(s.bytes);
      EXPECT_TRUE(call.ok());
      if (call.ok()) out.push_back(*call);
    }
    return out;
  }

  // Declared first so that the fake is installed before the plugin exists and removed after the
  // plugin and messenger are destroyed.
  ScopedFakeCrashReporter crash_;
  InMemoryMessenger messenger_;
  VoiceRoomPlugin plugin_;
};

// One call and its expected outcome. With error set, the reply must be that error; otherwise with
// value set, it must equal the value; with neither, the guard must have replied null and reported
// once.
struct MethodCase {
  const char* what;
  const char* method;
  CodecValue args;
  // Exactly one of: a value, an error message, or the guard's null with a
  // crash report.
  std::optional<CodecValue> value;
  const char* error = nullptr;
  // An empty list is a check too: it demands that nothing reached the engine.
  std::vector<std::string> engine_calls;  // what reached the engine, in order
  // Needed for status 1: enableAudio gives it when there is no engine and none can be made.
  bool create_fails = false;              // the engine cannot be created
};

// The same null a handler could return in the normal way, so the tests also count crash reports to
// tell the guard was at work.
CodecValue guardNull() { return CodecValue(); }

// Runs each row on a fresh engine and checks four things together: the reply, the reports, the
// flushes and the engine's log. Rows cover missing keys, wrong kinds, empty texts, and each reply
// form.
TEST_F(VoiceRoomPluginTest, MethodsCheckArgumentKindsAndReplyInTheirForm) {
  const std::vector<MethodCase> cases = {
      {"empty app id is an error and calls nothing",
       "create",
       CodecMap{{"appId", ""}},
       std::nullopt,
       "appID is empty",
       {}},
      {"missing app id: guard", "create", CodecMap{}, std::nullopt, nullptr, {}},
      {"app id of another kind: guard",
       "create",
       CodecMap{{"appId", int32_t{5}}},
       std::nullopt,
       nullptr,
       {}},
      {"arguments not a map: guard",
       "setClientRole",
       CodecList{int32_t{1}},
       std::nullopt,
       nullptr,
       {}},
      {"join in the engine's argument order",
       "joinChannel",
       CodecMap{{"token", "t"}, {"channelId", "c"}, {"uid", int32_t{7}}, {"info", "i"}},
       CodecValue(true),
       nullptr,
       {"joinChannel(t, c, i, 7)"}},
      {"join with an empty channel id",
       "joinChannel",
       CodecMap{{"token", "t"}, {"channelId", ""}, {"uid", int32_t{7}}, {"info", "i"}},
       std::nullopt,
       "name is empty",
       {}},
      {"uid as int64: guard, nothing called",
       "joinChannel",
       CodecMap{{"token", "t"}, {"channelId", "c"}, {"uid", int64_t{7}}, {"info", "i"}},
       std::nullopt,
       nullptr,
       {}},
      {"leave outside a channel is false",
       "leaveChannel",
       CodecValue(),
       CodecValue(false),
       nullptr,
       {"leaveChannel()"}},
      {"status 0 is U+0000",
       "disableAudio",
       CodecValue(),
       CodecValue(status(0)),
       nullptr,
       {"disableAudio()"}},
      {"status 2 is U+0002",
       "setClientRole",
       CodecMap{{"role", int32_t{3}}},
       CodecValue(status(2)),
       nullptr,
       {"setClientRole(3)"}},
      {"status 1 is U+0001", "enableAudio", CodecValue(), CodecValue(status(1)), nullptr, {}, true},
      {"two int32 arguments in order",
       "setAudioProfile",
       CodecMap{{"profile", int32_t{4}}, {"scenario", int32_t{1}}},
       CodecValue(status(0)),
       nullptr,
       {"setAudioProfile(4, 1)"}},
      {"vad absent is false",
       "enableAudioVolumeIndication",
       CodecMap{{"interval", int32_t{200}}, {"smooth", int32_t{3}}},
       CodecValue(status(0)),
       nullptr,
       {"enableAudioVolumeIndication(200, 3, false)"}},
      {"vad null is false",
       "enableAudioVolumeIndication",
       CodecMap{{"interval", int32_t{200}}, {"smooth", int32_t{3}}, {"vad", CodecValue()}},
       CodecValue(status(0)),
       nullptr,
       {"enableAudioVolumeIndication(200, 3, false)"}},
      {"vad true",
       "enableAudioVolumeIndication",
       CodecMap{{"interval", int32_t{200}}, {"smooth", int32_t{3}}, {"vad", true}},
       CodecValue(status(0)),
       nullptr,
       {"enableAudioVolumeIndication(200, 3, true)"}},
      {"vad as an integer: guard",
       "enableAudioVolumeIndication",
       CodecMap{{"interval", int32_t{200}}, {"smooth", int32_t{3}}, {"vad", int32_t{1}}},
       std::nullopt,
       nullptr,
       {}},
      {"bool argument",
       "muteLocalAudioStream",
       CodecMap{{"muted", true}},
       CodecValue(status(0)),
       nullptr,
       {"muteLocalAudioStream(true)"}},
      {"bool argument as a string: guard",
       "muteAllRemoteAudioStreams",
       CodecMap{{"muted", "true"}},
       std::nullopt,
       nullptr,
       {}},
      {"interoperability replies bool",
       "enableWebSdkInteroperability",
       CodecMap{{"enabled", true}},
       CodecValue(true),
       nullptr,
       {"enableWebSdkInteroperability(true)"}},
      {"text argument",
       "setEncryptionMode",
       CodecMap{{"encryptionMode", "aes-128-xts"}},
       CodecValue(status(0)),
       nullptr,
       {"setEncryptionMode(aes-128-xts)"}},
      {"missing mixing file is refused",
       "startAudioMixing",
       CodecMap{{"filePath", "/no/such.wav"},
                {"loopback", false},
                {"replace", true},
                {"cycle", int32_t{1}}},
       CodecValue(status(2)),
       nullptr,
       {"startAudioMixing(/no/such.wav, false, true, 1)"}},
      {"duration getter with nothing mixing",
       "getAudioMixingDuration",
       CodecValue(),
       CodecValue(status(0)),
       nullptr,
       {"getAudioMixingDuration()"}},
      {"constant: true", "pauseAudio", CodecValue(), CodecValue(true), nullptr, {}},
      {"constant: true whatever the arguments",
       "setKeepScreenOn",
       CodecList{},
       CodecValue(true),
       nullptr,
       {}},
      {"constant: \"1\"",
       "setDefaultAudioRouteToSpeaker",
       CodecValue(),
       CodecValue("1"),
       nullptr,
       {}},
      {"constant: \"1\" too",
       "setHighQualityAudioParameters",
       CodecValue(),
       CodecValue("1"),
       nullptr,
       {}},
      {"destroy replies true",
       "destroy",
       CodecValue(),
       CodecValue(true),
       nullptr,
       {"release(true)"}},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    // The running engine has to go first, or it would answer the call itself and the switch would
    // have no effect.
    if (c.create_fails) {
      Call("destroy", CodecValue());
      rtc_standin_set_create_fails(1);
    }
    // Empties the log again, since the extra destroy above leaves a line of its own there.
    engineCalls();
    // The fake collects over the whole loop, so each row is judged by the difference. If 3 reports
    // exist already, a guarded row must leave 4 and any other row 3.
    const size_t reports_before = captures(*crash_);
    const size_t flushes_before = flushes(*crash_);
    const CallOutcome reply = Call(c.method, c.args);
    // Reset straight after the call, before an assertion can leave the test with the switch still
    // on.
    rtc_standin_set_create_fails(0);
    ASSERT_TRUE(reply.replied);
    if (c.error != nullptr) {
      EXPECT_TRUE(reply.error.has_value());
      EXPECT_EQ(reply.error->Code(), "error");
      EXPECT_EQ(reply.error->Message(), c.error);
    } else {
      EXPECT_FALSE(reply.error.has_value()) << reply.error->Message();
      // A row without a value expects the guard's null, which arrives as a plain value and not as
      // an error.
      EXPECT_EQ(reply.value, c.value.value_or(guardNull()));
    }
    // True only for rows with neither an error nor a value. Returned errors such as "appID is
    // empty" are ordinary replies and must not be reported.
    const bool guard = c.error == nullptr && !c.value.has_value();
    EXPECT_EQ(captures(*crash_) - reports_before, guard ? 1u : 0u);
    EXPECT_EQ(flushes(*crash_) - flushes_before, guard ? 1u : 0u);
    // Compares the whole log, so an extra, missing or reordered call fails as well as a wrong
    // argument.
    EXPECT_EQ(engineCalls(), c.engine_calls);
  }
}

// The whole method table in one place: each method reaches its export with
// the values of its argument keys (in the engine's order) and replies in its
// form; without any one of its required keys it reaches nothing and replies
// null with a crash report. The constant methods reach nothing at all.
TEST_F(VoiceRoomPluginTest, EveryMethodReachesItsExportWithItsKeys) {
  // The arguments are a map and not a general value, so the loop below can remove one key at a
  // time.
  struct Row {
    const char* method;
    CodecMap args;
    std::vector<std::string> engine_calls;
    CodecValue reply;
  };
  // Values are chosen to show mix-ups: joinChannel uses four different ones, and startAudioMixing
  // gives its two flags opposite values, so swapped arguments change the logged line.
  const Row rows[] = {
      {"create", {{"appId", "a2"}}, {"initialize(a2)"}, true},
      {"enableWebSdkInteroperability",
       {{"enabled", true}},
       {"enableWebSdkInteroperability(true)"},
       true},
      {"destroy", {}, {"release(true)"}, true},
      {"joinChannel",
       {{"token", "t"}, {"channelId", "c"}, {"uid", int32_t{7}}, {"info", "i"}},
       {"joinChannel(t, c, i, 7)"},
       true},
      {"leaveChannel", {}, {"leaveChannel()"}, false},
      {"disableAudio", {}, {"disableAudio()"}, status(0)},
      {"enableAudio", {}, {"enableAudio()"}, status(0)},
      {"setAudioProfile",
       {{"profile", int32_t{4}}, {"scenario", int32_t{1}}},
       {"setAudioProfile(4, 1)"},
       status(0)},
      {"enableAudioVolumeIndication",
       {{"interval", int32_t{200}}, {"smooth", int32_t{3}}, {"vad", true}},
       {"enableAudioVolumeIndication(200, 3, true)"},
       status(0)},
      // Refused outside a channel.
      {"renewToken", {{"token", "tok"}}, {"renewToken(tok)"}, status(2)},
      {"setChannelProfile", {{"profile", int32_t{1}}}, {"setChannelProfile(1)"}, status(0)},
      {"setClientRole", {{"role", int32_t{1}}}, {"setClientRole(1)"}, status(0)},
      {"enableDualStreamMode", {{"enabled", true}}, {"enableDualStreamMode(true)"}, status(0)},
      {"muteLocalAudioStream", {{"muted", true}}, {"muteLocalAudioStream(true)"}, status(0)},
      {"muteAllRemoteAudioStreams",
       {{"muted", true}},
       {"muteAllRemoteAudioStreams(true)"},
       status(0)},
      {"muteAllRemoteVideoStreams",
       {{"muted", false}},
       {"muteAllRemoteVideoStreams(false)"},
       status(0)},
      {"disableVideo", {}, {"disableVideo()"}, status(0)},
      {"setEncryptionMode",
       {{"encryptionMode", "aes-256-xts"}},
       {"setEncryptionMode(aes-256-xts)"},
       status(0)},
      {"setEncryptionSecret", {{"secret", "s"}}, {"setEncryptionSecret(***)"}, status(0)},
      {"startAudioMixing",
       {{"filePath", "/no/such.wav"},
        {"loopback", true},
        {"replace", false},
        {"cycle", int32_t{2}}},
       {"startAudioMixing(/no/such.wav, true, false, 2)"},
       status(2)},
      {"stopAudioMixing", {}, {"stopAudioMixing()"}, status(2)},
      {"resumeAudioMixing", {}, {"resumeAudioMixing()"}, status(2)},
      {"adjustAudioMixingVolume",
       {{"volume", int32_t{50}}},
       {"adjustAudioMixingVolume(50)"},
       status(2)},  // nothing is mixing
      {"getAudioMixingDuration", {}, {"getAudioMixingDuration()"}, status(0)},
      {"getAudioMixingCurrentPosition", {}, {"getAudioMixingCurrentPosition()"}, status(0)},
      {"setAudioMixingPosition",
       {{"position", int32_t{10}}},
       {"setAudioMixingPosition(10)"},
       status(2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    // Each row needs a new engine because rows change it; the "destroy" row, for one, leaves none
    // behind.
    Start();
    const CallOutcome reply = Call(row.method, row.args);
    ASSERT_TRUE(reply.replied);
    EXPECT_FALSE(reply.error.has_value()) << reply.error->Message();
    EXPECT_EQ(reply.value, row.reply);
    EXPECT_EQ(engineCalls(), row.engine_calls);
    // Repeats the call once per key with just that key missing. joinChannel is thus sent four more
    // times, while a method without arguments skips this loop.
    for (const auto& [key, value] : row.args) {
      // Leaving out "vad" is allowed and reads as false, so it would reach the engine and not the
      // guard.
      if (key == CodecValue("vad")) continue;  // optional
      SCOPED_TRACE("without " + key.Get<std::string>());
      CodecMap fewer = row.args;
      fewer.erase(key);
      // Also empties the log, so the check below sees only the incomplete call.
      Start();
      const size_t reports = captures(*crash_);
      const CallOutcome guarded = Call(row.method, fewer);
      EXPECT_EQ(guarded.value, CodecValue());
      // Exactly one more report than before, so a throw that is reported twice fails too.
      EXPECT_EQ(captures(*crash_), reports + 1);
      // Holds because all arguments are read before the export is called, so even a missing last
      // key leaves the engine untouched.
      EXPECT_EQ(engineCalls(), std::vector<std::string>{});
    }
  }

  // Must match the two lists of constant methods in registerMethods: seven reply true and two
  // reply the text "1".
  const std::pair<const char*, CodecValue> constants[] = {
      {"setKeepScreenOn", true},
      {"pauseAudio", true},
      {"resumeAudio", true},
      {"setEnableSpeakerphone", true},
      {"isSpeakerphoneEnabled", true},
      {"setInEarMonitoringVolume", true},
      {"useExternalAudioDevice", true},
      {"setDefaultAudioRouteToSpeaker", CodecValue("1")},
      {"setHighQualityAudioParameters", CodecValue("1")},
  };
  // An engine is running on purpose, so a constant method that did call through would leave a line
  // in the log.
  Start();
  for (const auto& [method, value] : constants) {
    SCOPED_TRACE(method);
    // The key is one that no method reads, which shows that these handlers ignore their arguments.
    EXPECT_EQ(Call(method, CodecMap{{"any", int32_t{1}}}).value, value);
  }
  EXPECT_EQ(engineCalls(), std::vector<std::string>{});
}

// The getters answer with a status character, not with a time: U+0002 while a file is mixing and,
// as the tables above show for an idle engine, U+0000.
TEST_F(VoiceRoomPluginTest, MixingGettersReplyU0002WhileMusicPlays) {
  // The name is unique to the process, so test runs side by side do not overwrite each other's
  // file.
  const auto wav = std::filesystem::temp_directory_path() /
                   (deskhost::testing::ProcessUniqueName("agora_plugin_") + ".wav");
  // The tone is long, 3000 against 50 in the test that waits for the end, so that the music is
  // still playing during the calls below.
  ASSERT_TRUE(standin::testing::WriteToneWav(wav.string(), 3000));
  Start();
  ASSERT_EQ(Call("startAudioMixing", CodecMap{{"filePath", wav.string()},
                                              {"loopback", false},
                                              {"replace", false},
                                              {"cycle", int32_t{1}}})
                .value,
            CodecValue(status(0)));
  EXPECT_EQ(Call("getAudioMixingDuration", CodecValue()).value, CodecValue(status(2)));
  // Accepted with status 0 because something is mixing; the same method gives status 2 in the
  // table above, where nothing is.
  EXPECT_EQ(Call("setAudioMixingPosition", CodecMap{{"position", int32_t{1500}}}).value,
            CodecValue(status(0)));
  EXPECT_EQ(Call("getAudioMixingCurrentPosition", CodecValue()).value, CodecValue(status(2)));
  EXPECT_EQ(Call("stopAudioMixing", CodecValue()).value, CodecValue(status(0)));
  // After the stop there is nothing left to resume, so the engine refuses.
  EXPECT_EQ(Call("resumeAudioMixing", CodecValue()).value, CodecValue(status(2)));
  std::filesystem::remove(wav);
}

// Emits one of each event that needs no real room and checks name, arguments and order of the
// calls that come out.
TEST_F(VoiceRoomPluginTest, EngineEventsReachTheApplicationAsMethodCalls) {
  Start();
  // The first total is 210 although the two volumes add up to 290, which shows that the plugin
  // passes the engine's total on and does not compute one.
  ASSERT_EQ(rtc_standin_emit(R"([
    {"event":"volume","speakers":[[4242,200,1],[5151,90,0]],"total":210},
    {"event":"volume","speakers":[],"total":0},
    {"event":"active_speaker","uid":4242},
    {"event":"join","uid":4242,"at_ms":12},
    {"event":"leave","uid":4242,"reason":1},
    {"event":"mute","uid":5151,"muted":true},
    {"event":"warning","code":104,"message":"w"},
    {"event":"error","code":17,"message":"e"},
    {"event":"interrupted"},
    {"event":"lost"}])"),
            1);
  // Events are delivered on the engine's threads, so the messages may be read only after these
  // have finished.
  ASSERT_EQ(rtc_standin_wait_idle(kIdleLimitMs), 1);
  // Ten events go in and nine calls come out. The "leave" event becomes onUserOffline, as it
  // concerns a remote user, and the mute flag true arrives as the integer 1.
  const std::vector<MethodCall> want = {
      MethodCall(
          "onAudioVolumeIndication",
          CodecMap{
              {"speakers",
               CodecList{
                   CodecMap{{"uid", int32_t{4242}}, {"volume", int32_t{200}}, {"vad", int32_t{1}}},
                   CodecMap{{"uid", int32_t{5151}}, {"volume", int32_t{90}}, {"vad", int32_t{0}}}}},
              {"totalVolume", int32_t{210}}}),
      // The empty indication sends nothing.
      MethodCall("onActiveSpeaker", int32_t{4242}),
      MethodCall("onUserJoined", CodecMap{{"uid", int32_t{4242}}, {"elapsed", int32_t{12}}}),
      MethodCall("onUserOffline", CodecMap{{"uid", int32_t{4242}}, {"reason", int32_t{1}}}),
      MethodCall("onUserMuteAudio", CodecMap{{"uid", int32_t{5151}}, {"muted", int32_t{1}}}),
      MethodCall("onWarning", CodecMap{{"warn", int32_t{104}}}),
      MethodCall("onError", CodecMap{{"err", int32_t{17}}}),
      MethodCall("onConnectionInterrupted", std::string()),
      MethodCall("onConnectionLost", std::string()),
  };
  const std::vector<MethodCall> got = SentCalls();
  // Stops the test on a different count, because the loop below reads both lists by the same
  // index.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].method, want[i].method) << i;
    EXPECT_EQ(got[i].arguments, want[i].arguments) << got[i].method;
  }
}

// Here the events come from using the engine, by playing a file to its end and leaving a channel,
// and not from emitted text.
TEST_F(VoiceRoomPluginTest, LeaveAndMixingFinishedComeFromTheRoom) {
  const auto wav = std::filesystem::temp_directory_path() /
                   (deskhost::testing::ProcessUniqueName("agora_plugin_fin_") + ".wav");
  ASSERT_TRUE(standin::testing::WriteToneWav(wav.string(), 50));
  Start();
  ASSERT_EQ(Call("joinChannel",
                 CodecMap{{"token", ""}, {"channelId", "room"}, {"uid", int32_t{0}}, {"info", ""}})
                .value,
            CodecValue(true));
  ASSERT_EQ(Call("startAudioMixing", CodecMap{{"filePath", wav.string()},
                                              {"loopback", false},
                                              {"replace", false},
                                              {"cycle", int32_t{1}}})
                .value,
            CodecValue(status(0)));
  // Waits for the first message, the end of the music, before leaving. Otherwise the channel could
  // be left while the tone still plays, and the order checked below would not be certain.
  ASSERT_TRUE(messenger_.WaitForSent(1));
  ASSERT_EQ(Call("leaveChannel", CodecValue()).value, CodecValue(true));
  // The leave event also comes from an engine thread, after the method has replied, so it needs
  // its own wait.
  ASSERT_EQ(rtc_standin_wait_idle(kIdleLimitMs), 1);
  const auto got = SentCalls();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "onAudioMixingFinished");
  EXPECT_EQ(got[0].arguments, CodecValue(std::string()));
  EXPECT_EQ(got[1].method, "onLeaveChannel");
  EXPECT_EQ(got[1].arguments,
            CodecValue(CodecMap{{"duration", int32_t{0}}, {"users", int32_t{1}}}));
  std::filesystem::remove(wav);
}

// The second "create" runs on a live engine and registers every forwarder again. They must replace
// the first ones.
TEST_F(VoiceRoomPluginTest, CreatingTwiceKeepsOneSetOfForwarders) {
  Start();
  ASSERT_EQ(Call("create", CodecMap{{"appId", "app"}}).value, CodecValue(true));
  ASSERT_EQ(rtc_standin_emit(R"({"event":"lost"})"), 1);
  ASSERT_EQ(rtc_standin_wait_idle(kIdleLimitMs), 1);
  // Were the forwarders added and not replaced, the single event would be sent twice.
  EXPECT_EQ(SentCalls().size(), 1u);
}

// The program's messenger ends with the run while the engine keeps sending
// events from its own threads: they are dropped, and never reach the ended
// messenger's memory.
TEST_F(VoiceRoomPluginTest, EventsAfterTheMessengersEndAreDropped) {
  deskhost::testing::EndingMessenger ending;
  // Moves the shared channels from the fixture's messenger to one that this test can end early.
  ASSERT_TRUE(plugin_.InitPlugin(ending.get()).ok());
  // The fixture's Call and Start go through messenger_, so the engine has to be restarted by hand
  // through the other messenger.
  auto call = [&](const std::string& method, CodecValue args) {
    return CallMethod(ending.get(), kMethodChannel, method, std::move(args));
  };
  ASSERT_EQ(call("destroy", CodecValue()).value, CodecValue(true));
  ASSERT_EQ(call("create", CodecMap{{"appId", "app"}}).value, CodecValue(true));
  // The engine and its forwarders keep running after this; only the way to the application is
  // gone.
  ending.End();

  ASSERT_EQ(rtc_standin_emit(R"([
    {"event":"volume","speakers":[[4242,200,1]],"total":200},
    {"event":"join","uid":4242,"at_ms":12},
    {"event":"lost"}])"),
            1);
  // Waits until all three events have passed through the forwarders, so that none is still on its
  // way when the channels are replaced below.
  ASSERT_EQ(rtc_standin_wait_idle(kIdleLimitMs), 1);

  // The forwarders still run: a later messenger gets the next event only.
  ASSERT_TRUE(plugin_.InitPlugin(messenger_).ok());
  // The engine was not created again, so this event arrives through the forwarders registered
  // earlier. They look up the current channel for each event and so find the new one.
  ASSERT_EQ(rtc_standin_emit(R"({"event":"interrupted"})"), 1);
  ASSERT_EQ(rtc_standin_wait_idle(kIdleLimitMs), 1);
  const auto got = SentCalls();
  // One message, not four: the events from before were dropped and not kept for the next
  // messenger.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "onConnectionInterrupted");
}

// Uses the JSON codec, as this channel does, unlike the method channel with its standard codec.
TEST_F(VoiceRoomPluginTest, TheEventChannelAcceptsListenAndCancelAndSendsNothing) {
  const auto& codec = *deskhost::plugin::JSONMethodCodec::Shared();
  // The order matters: "listen" gives the handler a sink, and "cancel" then has one to drop.
  for (const char* method : {"listen", "cancel"}) {
    auto bytes = codec.EncodeMethodCall(MethodCall(method));
    ASSERT_TRUE(bytes.ok());
    auto delivery = messenger_.Deliver(kEventChannel, *bytes);
    ASSERT_TRUE(delivery.had_handler);
    ASSERT_TRUE(delivery.reply->Wait());
    // A reply without bytes is how Flutter says that a method is not implemented, so bytes must be
    // present before the envelope is decoded.
    ASSERT_TRUE(delivery.reply->bytes().has_value()) << method;
    EXPECT_TRUE(codec.DecodeEnvelope(*delivery.reply->bytes()).ok()) << method;
  }
  // Looks at everything sent during the test, so a message sent on either listen or cancel would
  // be found.
  for (const auto& s : messenger_.sent()) EXPECT_NE(s.channel, kEventChannel);
}

}  // namespace
}  // namespace lumora::plugins::agora
