#include "voicebridge/include/voicebridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtc_standin_control.h"
#include "standins/rtc_sdk/testing/platform.h"
#include "standins/rtc_sdk/testing/wav_file.h"

namespace {

using namespace std::chrono_literals;

// Upper bound for waiting on the engine; the tests expect 1 back from each wait that uses it.
constexpr int kIdleLimitMs = 5000;

// The engine operations called since the last look, one per line.
std::vector<std::string> calls() {
  // 64 KiB of room for the log. Taking the log also empties it, so each look shows just what
  // happened since the one before.
  std::string text(1 << 16, '\0');
  const int n = rtc_standin_take_calls(text.data(), static_cast<int>(text.size()));
  // Trims the buffer to the text received. The cap of size - 1, here 65535, keeps the length
  // inside the buffer if the reported count is larger than what fits.
  text.resize(static_cast<size_t>(std::min<int>(n, static_cast<int>(text.size()) - 1)));
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the callbacks received, in order.
std::mutex g_mutex;
// Guarded by g_mutex, because callbacks append from the engine's thread while the test thread
// reads and clears.
std::vector<std::string> g_events;
// Deliveries seen by the counting callbacks. It is atomic so that long bursts can be counted
// without taking g_mutex or building strings.
std::atomic<int> g_count{0};

void record(std::string line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back(std::move(line));
}
// Returns a copy made under the lock, so the caller can compare it while later events are still
// being appended.
std::vector<std::string> events() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_events;
}

// Like the other recording callbacks, this uses the comma operator: record() runs first, then 0 is
// returned as the callback's result.
int onMixingFinished() { return record("mixing finished"), 0; }
int onError(int32_t code, const char* msg) {
  return record("error " + std::to_string(code) + " " + msg), 0;
}
int onWarning(int32_t code, const char* msg) {
  return record("warning " + std::to_string(code) + " " + msg), 0;
}
// Flattens the speaker array into one line of uid:volume:vad groups followed by the total. With n
// == 0 the loop is skipped and the line is just "volume total=0", so an empty report is still
// recorded.
int onVolume(const VoiceBridgeSpeaker* s, int32_t n, int32_t total) {
  std::string line = "volume";
  for (int32_t i = 0; i < n; ++i) {
    line += " " + std::to_string(s[i].uid) + ":" + std::to_string(s[i].volume) + ":" +
            std::to_string(s[i].vad);
  }
  return record(line + " total=" + std::to_string(total)), 0;
}
int onUserJoined(int32_t uid, int32_t elapsed) {
  return record("joined " + std::to_string(uid) + " " + std::to_string(elapsed)), 0;
}
int onUserOffline(int32_t uid, int32_t reason) {
  return record("offline " + std::to_string(uid) + " " + std::to_string(reason)), 0;
}
int onUserMuteAudio(int32_t uid, int32_t muted) {
  return record("mute " + std::to_string(uid) + " " + std::to_string(muted)), 0;
}
int onLost() { return record("lost"), 0; }
int onInterrupted() { return record("interrupted"), 0; }
int onLeave(uint32_t duration, uint32_t users) {
  return record("leave " + std::to_string(duration) + " " + std::to_string(users)), 0;
}
int onActive(int32_t uid) { return record("active " + std::to_string(uid)), 0; }
// Two functions with the same effect give the replacement test distinct pointers to swap, while
// each delivery still adds one whichever of them is installed.
int countingJoined(int32_t, int32_t) { return ++g_count, 0; }
int countingJoinedToo(int32_t, int32_t) { return ++g_count, 0; }

// Call this after StartEngineWithAppId; a callback set before the start is not kept, as
// RegistrationBeforeStartStoresNothing shows.
void registerAll() {
  SetOnError(onError);
  SetOnAudioMixingFinished(onMixingFinished);
  SetOnAudioVolumeIndication(onVolume);
  SetOnWarning(onWarning);
  SetOnUserJoined(onUserJoined);
  SetOnUserOffline(onUserOffline);
  SetOnUserMuteAudio(onUserMuteAudio);
  SetOnConnectionLost(onLost);
  SetOnConnectionInterrupted(onInterrupted);
  SetOnLeaveChannel(onLeave);
  SetOnActiveSpeaker(onActive);
}

class VoiceBridgeTest : public ::testing::Test {
 protected:
  // Brings the library back to no engine and no handler. Destroy comes first so that a previous
  // engine is gone before the call log, the events and the counter are cleared; otherwise its late
  // events could land in the new test's records.
  void SetUp() override {
    Destroy();
    rtc_standin_set_create_fails(0);
    calls();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.clear();
    g_count = 0;
  }
  void TearDown() override {
    Destroy();
    // The creation-failure switch outlives a test, so it is turned off here for whatever runs
    // next.
    rtc_standin_set_create_fails(0);
  }
};

TEST(VoiceBridgeExports, ExportsExactlyTheFiftyFiveNames) {
  const std::set<std::string> want = {"StartEngineWithAppId",
                                      "Destroy",
                                      "SetOnAudioMixingFinished",
                                      "SetOnError",
                                      "SetOnAudioVolumeIndication",
                                      "SetOnWarning",
                                      "SetOnUserJoined",
                                      "SetOnUserOffline",
                                      "SetOnUserMuteAudio",
                                      "SetOnConnectionLost",
                                      "SetOnConnectionInterrupted",
                                      "SetOnLeaveChannel",
                                      "SetOnActiveSpeaker",
                                      "JoinChannel",
                                      "LeaveChannel",
                                      "RenewToken",
                                      "SetChannelProfile",
                                      "SetClientRole",
                                      "EnableAudio",
                                      "DisableAudio",
                                      "EnableLocalAudio",
                                      "SetAudioProfile",
                                      "MuteLocalAudioStream",
                                      "MuteAllRemoteAudioStreams",
                                      "MuteRemoteAudioStream",
                                      "MuteAllRemoteVideoStreams",
                                      "DisableVideo",
                                      "EnableAudioVolumeIndication",
                                      "StopAudioRecording",
                                      "StartAudioMixing",
                                      "StopAudioMixing",
                                      "PauseAudioMixing",
                                      "ResumeAudioMixing",
                                      "AdjustAudioMixingVolume",
                                      "GetAudioMixingDuration",
                                      "GetAudioMixingCurrentPosition",
                                      "SetAudioMixingPosition",
                                      "EnableDualStreamMode",
                                      "EnableWebSdkInteroperability",
                                      "EnableLastmileTest",
                                      "DisableLastmileTest",
                                      "SetEncryptionSecret",
                                      "SetEncryptionMode",
                                      "SetLogFile",
                                      "AdjustPlaybackSignalVolume",
                                      "AdjustRecordingSignalVolume",
                                      "StartAudioRecording",
                                      "StartRecordingService",
                                      "RefreshRecordingServiceStatus",
                                      "EnableHighPerfWifiMode",
                                      "PauseAudio",
                                      "ResumeAudio",
                                      "SetHighQualityAudioParameters",
                                      "SetKeepScreenOn",
                                      "StopRecordingService"};
  // A name listed twice would collapse in the set, so the size check catches a slip in the list
  // before it is compared with the library.
  ASSERT_EQ(want.size(), 55u);
  // Every name the library exports, whatever its kind.
  std::set<std::string> got;
  std::string error;
  ASSERT_TRUE(standin::testing::ExportedNames(VOICEBRIDGE_LIBRARY, &got, &error)) << error;
  // Set equality works in both directions: a missing export fails, and so does an extra one that
  // was never meant to be visible.
  EXPECT_EQ(got, want);
}

// The SDK's creation entry point is reached by ordinal 2, the one import of
// the SDK the bridge makes, where libraries have ordinals (Windows).
TEST(VoiceBridgeExports, ImportsTheEngineEntryPointByOrdinalTwo) {
  int ordinal = 0;
  // A false result means the platform has no ordinals to look up, so the test is skipped rather
  // than failed.
  if (!standin::testing::ExportOrdinal(RTC_SDK_LIBRARY, "createRtcEngine", &ordinal))
    GTEST_SKIP() << "no ordinals here";
  EXPECT_EQ(ordinal, 2);
  std::set<int> imported;
  // Only the file name is passed, since a Windows import table names a library without its
  // directory.
  ASSERT_TRUE(standin::testing::OrdinalImports(
      VOICEBRIDGE_LIBRARY, std::filesystem::path(RTC_SDK_LIBRARY).filename().string(), &imported));
  // Comparing with the whole set {2} also fails if the bridge imports anything further from the
  // SDK by ordinal.
  EXPECT_EQ(imported, std::set<int>{2});
}

// The edge cases, each from an empty library (no handler, no engine).
TEST_F(VoiceBridgeTest, StatusesAndCallsFromAnEmptyStart) {
  // The process id in the name keeps test processes running at the same time from overwriting or
  // deleting each other's file.
  const auto wav = std::filesystem::temp_directory_path() /
                   ("voicebridge_" + std::to_string(standin::testing::ProcessId()) + ".wav");
  ASSERT_TRUE(standin::testing::WriteToneWav(wav.string(), 2000));
  // One row of the table: the creation switch is set, act runs, then its status and, where listed,
  // the engine operations are compared. An act that checks something along the way returns -1 on a
  // mismatch, which equals none of the wanted statuses.
  struct Case {
    const char* what;
    bool create_fails;
    std::function<int32_t()> act;  // returns the status under test
    int32_t want;
    std::vector<std::string> want_calls;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {"a call before start creates an uninitialised engine and reaches it",
       false,
       [] { return DisableAudio(); },
       VOICEBRIDGE_ENGINE_REFUSED,
       {"disableAudio()"}},
      {"no engine available", true, [] { return DisableAudio(); }, VOICEBRIDGE_NO_ENGINE, {}},
      {"recording service needs only an engine",
       false,
       [] { return StartRecordingService(); },
       VOICEBRIDGE_OK,
       {}},
      {"recording service without an engine",
       true,
       [] { return StartAudioRecording(); },
       VOICEBRIDGE_NO_ENGINE,
       {}},
      {"constant exports ignore the engine",
       true,
       [] { return PauseAudio() + SetKeepScreenOn(); },
       VOICEBRIDGE_OK,
       {}},
      {"start returns 0 although initialisation fails",
       false,
       [] { return StartEngineWithAppId(""); },
       VOICEBRIDGE_OK,
       {"initialize()"}},
      {"start returns 0 with no engine",
       true,
       [] { return StartEngineWithAppId("app"); },
       VOICEBRIDGE_OK,
       {}},
      {"join passes the info before the uid",
       false,
       [] {
         StartEngineWithAppId("app");
         // The arguments go in as token, channel, uid, info, but the expected log line is
         // joinChannel(t, c, i, 7), with info ahead of uid.
         return JoinChannel("t", "c", 7, "i");
       },
       VOICEBRIDGE_OK,
       {"initialize(app)", "joinChannel(t, c, i, 7)"}},
      {"an engine refusal is status 2",
       false,
       [] {
         StartEngineWithAppId("app");
         return JoinChannel("t", "", 7, "i");
       },
       VOICEBRIDGE_ENGINE_REFUSED,
       {}},
      {"any non-zero bool is true",
       false,
       [] {
         StartEngineWithAppId("app");
         // 5 has to reach the engine as true and 0 as false. Adding the statuses checks both calls
         // at once, because OK is 0 and two successes sum to 0.
         return MuteLocalAudioStream(5) + EnableLocalAudio(0);
       },
       VOICEBRIDGE_OK,
       {"initialize(app)", "muteLocalAudioStream(true)", "enableLocalAudio(false)"}},
      {"both signal volumes reach one operation",
       false,
       [] {
         StartEngineWithAppId("app");
         // The recording volume is expected to show up as adjustPlaybackSignalVolume too, so the
         // values 50 and 60 are what tell the two calls apart in the log.
         return AdjustRecordingSignalVolume(50) + AdjustPlaybackSignalVolume(60);
       },
       VOICEBRIDGE_OK,
       {"initialize(app)", "adjustPlaybackSignalVolume(50)", "adjustPlaybackSignalVolume(60)"}},
      {"the duration getter is 0 when the engine reports 0",
       false,
       [] {
         StartEngineWithAppId("app");
         // No music was started, so the engine reports 0, which passes through as OK. The next
         // case covers a non-zero report.
         return GetAudioMixingDuration();
       },
       VOICEBRIDGE_OK,
       {}},
      {"the mixing getters are 2 while music plays",
       false,
       [&] {
         StartEngineWithAppId("app");
         if (StartAudioMixing(wav.string().c_str(), 0, 0, 1) != VOICEBRIDGE_OK) return -1;
         std::this_thread::sleep_for(30ms);  // the position moves past 0
         // Both getters have to give 2: the first is tested here, and the second becomes the
         // result of the case.
         return GetAudioMixingDuration() == VOICEBRIDGE_ENGINE_REFUSED
                    ? GetAudioMixingCurrentPosition()
                    : -1;
       },
       VOICEBRIDGE_ENGINE_REFUSED,
       {}},
      {"a second start initialises the same engine again",
       false,
       [] {
         // Counting from a baseline keeps engines left alive by earlier cases out of the result.
         // Two starts must add exactly one engine, and EnableAudio then shows that it is usable.
         const int before = rtc_standin_live_engines();
         StartEngineWithAppId("app");
         StartEngineWithAppId("again");
         return rtc_standin_live_engines() - before == 1 ? EnableAudio() : -1;
       },
       VOICEBRIDGE_OK,
       {"initialize(app)", "initialize(again)", "enableAudio()"}},
      {"start after an engine-only state replaces the engine",
       false,
       [] {
         const int before = rtc_standin_live_engines();
         // DisableAudio with no engine creates one that is not initialised, the first of the two
         // counted below; the start adds the second.
         DisableAudio();
         StartEngineWithAppId("app");
         // The uninitialised engine is left, a second one initialised.
         return rtc_standin_live_engines() - before == 2 ? EnableAudio() : -1;
       },
       VOICEBRIDGE_OK,
       {"disableAudio()", "initialize(app)", "enableAudio()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reset runs before every row, and the log is drained last so that nothing from the
    // previous row or the reset shows up in this row's calls.
    Destroy();
    rtc_standin_set_create_fails(c.create_fails ? 1 : 0);
    calls();
    EXPECT_EQ(c.act(), c.want);
    if (!c.want_calls.empty()) {
      // Must come after act has run, since calls() hands over the log and empties it.
      EXPECT_EQ(calls(), c.want_calls);
    }
  }
  std::filesystem::remove(wav);
}

TEST_F(VoiceBridgeTest, RegistrationBeforeStartStoresNothing) {
  EXPECT_EQ(SetOnUserJoined(onUserJoined), nullptr);
  StartEngineWithAppId("app");
  ASSERT_EQ(rtc_standin_emit(R"({"event":"join","uid":3})"), 1);
  // Without this wait the check for no events could pass merely because the event had not been
  // delivered yet.
  ASSERT_EQ(rtc_standin_wait_idle(kIdleLimitMs), 1);
  EXPECT_TRUE(events().empty());
  // The same registration that gave nullptr before the start gives a non-null result now that a
  // handler exists to hold it.
  EXPECT_NE(SetOnUserJoined(onUserJoined), nullptr);
}

TEST_F(VoiceBridgeTest, ForwardsEveryEventWithItsArguments) {
  ASSERT_EQ(StartEngineWithAppId("app"), VOICEBRIDGE_OK);
  registerAll();
  // Covers nine of the eleven registered callbacks; mixing finished and leave channel are produced
  // by real calls in the next test. A "leave" event here is a remote user going, so it arrives as
  // "offline 4242 1", and muted true and false become 1 and 0.
  ASSERT_EQ(rtc_standin_emit(R"([
    {"event":"warning","code":104,"message":"w"},
    {"event":"error","code":17,"message":"e"},
    {"event":"join","uid":4242,"at_ms":35},
    {"event":"leave","uid":4242,"reason":1},
    {"event":"mute","uid":4242,"muted":true},
    {"event":"mute","uid":4242,"muted":false},
    {"event":"volume","speakers":[[4242,200,1],[0,90,0]],"total":200},
    {"event":"volume","speakers":[],"total":0},
    {"event":"active_speaker","uid":4242},
    {"event":"interrupted"},
    {"event":"lost"}])"),
            1);
  ASSERT_EQ(rtc_standin_wait_idle(kIdleLimitMs), 1);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "warning 104 w", "error 17 e", "joined 4242 35", "offline 4242 1",
                          "mute 4242 1", "mute 4242 0", "volume 4242:200:1 0:90:0 total=200",
                          "volume total=0", "active 4242", "interrupted", "lost"}));
}

TEST_F(VoiceBridgeTest, LeaveAndMixingEventsComeFromTheEngine) {
  const auto wav = std::filesystem::temp_directory_path() /
                   ("voicebridge_mix_" + std::to_string(standin::testing::ProcessId()) + ".wav");
  ASSERT_TRUE(standin::testing::WriteToneWav(wav.string(), 100));
  StartEngineWithAppId("app");
  registerAll();
  ASSERT_EQ(JoinChannel("", "room", 0, ""), VOICEBRIDGE_OK);
  ASSERT_EQ(StartAudioMixing(wav.string().c_str(), 0, 0, 1), VOICEBRIDGE_OK);
  // The refused start must not disturb the music already playing: one "mixing finished" is still
  // expected, and the missing file adds no event of its own.
  ASSERT_EQ(StartAudioMixing("/no/such/file.wav", 0, 0, 1), VOICEBRIDGE_ENGINE_REFUSED);
  // Gives the short tone time to end before the channel is left, which fixes the expected order of
  // the two events.
  std::this_thread::sleep_for(250ms);
  ASSERT_EQ(LeaveChannel(), VOICEBRIDGE_OK);
  ASSERT_EQ(rtc_standin_wait_idle(kIdleLimitMs), 1);
  EXPECT_EQ(events(), (std::vector<std::string>{"mixing finished", "leave 0 1"}));
  std::filesystem::remove(wav);
}

TEST_F(VoiceBridgeTest, DestroyStopsEventsAndStartBuildsAFreshHandler) {
  StartEngineWithAppId("app");
  SetOnUserJoined(countingJoined);
  // The burst is long so that Destroy lands in the middle of it. The loop below waits for the
  // first delivery, which proves that events were flowing beforehand.
  ASSERT_EQ(rtc_standin_emit(R"({"event":"join","uid":1,"repeat":200000})"), 1);
  while (g_count.load() == 0) std::this_thread::yield();
  const int live = rtc_standin_live_engines();
  ASSERT_EQ(Destroy(), VOICEBRIDGE_OK);
  EXPECT_EQ(rtc_standin_live_engines(), live - 1);
  const int at_destroy = g_count.load();
  // A count below 200000 shows that the burst was cut short; the unchanged count after the pause
  // shows that no callback runs once Destroy has returned.
  EXPECT_LT(at_destroy, 200000);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(g_count.load(), at_destroy);

  // The new handler starts with no callbacks.
  StartEngineWithAppId("app");
  ASSERT_EQ(rtc_standin_emit(R"({"event":"join","uid":1})"), 1);
  ASSERT_EQ(rtc_standin_wait_idle(kIdleLimitMs), 1);
  // The event was delivered to the new engine, yet the count stays put, so countingJoined did not
  // carry over from the destroyed handler.
  EXPECT_EQ(g_count.load(), at_destroy);
}

// The plugin runs handlers at once: a "destroy" may arrive while another
// export is inside the engine. Destroy waits for it, and the export after it
// finds no engine (it makes a fresh, uninitialised one).
TEST_F(VoiceBridgeTest, DestroyWaitsForTheCallInFlight) {
  StartEngineWithAppId("app");
  const int live = rtc_standin_live_engines();
  // Arms the hold before the call is made. Waiting until the call is held, before starting
  // Destroy, matters as well: if Destroy ran first, DisableAudio would meet a fresh uninitialised
  // engine and be refused.
  rtc_standin_hold_call("disableAudio");
  std::future<int32_t> in_flight = std::async(std::launch::async, [] { return DisableAudio(); });
  ASSERT_EQ(rtc_standin_wait_held(kIdleLimitMs), 1);

  // std::launch::async forces a real thread. A deferred task would not start until get(), and
  // wait_for would then say nothing about whether Destroy blocks.
  std::future<int32_t> destroyed = std::async(std::launch::async, [] { return Destroy(); });
  // Destroy must not return while the call is still inside the engine; a
  // wrong Destroy returns at once, so a short look catches it.
  const bool returned_early = destroyed.wait_for(200ms) == std::future_status::ready;
  // A fatal assertion here would leave the function with the call still held, and the destructors
  // of futures from std::async wait for their tasks. The non-fatal form lets the test reach the
  // release below.
  EXPECT_FALSE(returned_early) << "Destroy released the engine under a running call";
  EXPECT_EQ(rtc_standin_live_engines(), live);
  rtc_standin_release_call();
  // OK rather than a refusal shows that the held call finished on the initialised engine it had
  // started with.
  EXPECT_EQ(in_flight.get(), VOICEBRIDGE_OK);
  EXPECT_EQ(destroyed.get(), VOICEBRIDGE_OK);
  EXPECT_EQ(rtc_standin_live_engines(), live - 1);

  // The next export finds no engine: it creates one, never initialised.
  calls();
  EXPECT_EQ(DisableAudio(), VOICEBRIDGE_ENGINE_REFUSED);
  EXPECT_EQ(calls(), std::vector<std::string>{"disableAudio()"});
  // Destroy took the count to live - 1, and the engine created by this call brings it back to
  // live.
  EXPECT_EQ(rtc_standin_live_engines(), live);
}

TEST_F(VoiceBridgeTest, ConcurrentFirstCallsShareOneEngine) {
  const int before = rtc_standin_live_engines();
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  // All eight threads spin on go so that their first calls overlap as closely as possible. If two
  // of them each created an engine, the count would end above before + 1. Every caller is refused
  // because the shared engine was never initialised.
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      EXPECT_EQ(DisableAudio(), VOICEBRIDGE_ENGINE_REFUSED);
    });
  }
  go = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(rtc_standin_live_engines(), before + 1);
}

// Events stream from the engine's thread while callbacks are replaced and
// cleared on other threads; run under ThreadSanitizer this shows the slots
// are never read torn or raced.
TEST_F(VoiceBridgeTest, EventsWhileCallbacksAreReplaced) {
  StartEngineWithAppId("app");
  SetOnUserJoined(countingJoined);
  constexpr int kBurst = 20000;
  ASSERT_EQ(rtc_standin_emit(
                (R"({"event":"join","uid":9,"repeat":)" + std::to_string(kBurst) + "}").c_str()),
            1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> replacers;
  for (int t = 0; t < 2; ++t) {
    replacers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        // Every third step clears the slot. On the other steps the two threads pick opposite
        // functions for the same i: at i = 1, thread 0 sets countingJoined and thread 1 sets
        // countingJoinedToo.
        VoiceBridgeUserCallback cb = i % 3 == 0    ? nullptr
                                     : (i + t) % 2 ? countingJoined
                                                   : countingJoinedToo;
        SetOnUserJoined(cb);
      }
    });
  }
  // The replacers are stopped after the engine goes idle, so the swapping lasts for the whole
  // burst. The limit is longer than kIdleLimitMs to leave room for 20000 contended deliveries.
  ASSERT_EQ(rtc_standin_wait_idle(30000), 1);
  stop = true;
  for (auto& t : replacers) t.join();
  EXPECT_GT(g_count.load(), 0);
  // The exact count depends on timing, since an event that meets a cleared slot is not counted.
  // More than kBurst would mean that some event was delivered twice.
  EXPECT_LE(g_count.load(), kBurst);
}

}  // namespace
