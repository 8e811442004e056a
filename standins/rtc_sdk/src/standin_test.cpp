/*
 * Exercises an rtc engine through its public interface and checks return codes, delivered events,
 * script parsing, WAV decoding, call recording and the library's exported names. Engine tests run
 * in a fixture that gives each one its own temporary folder, engine and handler. The handler turns
 * callbacks into text lines under a mutex, and the tests wait for a line by its prefix or compare
 * a snapshot of them. A test that needs a schedule writes it and sets the environment variable
 * before it initialises and joins. The engine receives the handler's address, so it has to be
 * released before the fixture is destroyed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_file.h"
#include "rtc_standin_control.h"
#include "script.h"
#include "standins/rtc_sdk/testing/platform.h"
#include "standins/rtc_sdk/testing/wav_file.h"

namespace {

using namespace std::chrono_literals;
using agora::rtc::AudioVolumeInfo;
using agora::rtc::IRtcEngine;
using agora::rtc::uid_t;
namespace rtc = agora::rtc;

// Records every event as one line and lets a test wait for a line.
class RecordingHandler : public rtc::IRtcEngineEventHandler {
 public:
  void onWarning(int warn, const char* msg) override {
    Add("warning " + std::to_string(warn) + " " + msg);
  }
  void onError(int err, const char* msg) override {
    Add("error " + std::to_string(err) + " " + msg);
  }
  void onJoinChannelSuccess(const char* channel, uid_t uid, int) override {
    Add("joined " + std::string(channel) + " " + std::to_string(uid));
  }
  void onLeaveChannel(const rtc::RtcStats& stats) override {
    Add("left users=" + std::to_string(stats.userCount));
  }
  void onUserJoined(uid_t uid, int) override { Add("user " + std::to_string(uid)); }
  void onUserOffline(uid_t uid, rtc::UserOfflineReason reason) override {
    Add("offline " + std::to_string(uid) + " " + std::to_string(reason));
  }
  void onUserMuteAudio(uid_t uid, bool muted) override {
    Add("mute " + std::to_string(uid) + " " + (muted ? "1" : "0"));
  }
  void onConnectionInterrupted() override { Add("interrupted"); }
  void onConnectionLost() override { Add("lost"); }
  // Writes each speaker as uid:volume:vad in the order given, then the total. Speakers 11 and 22
  // at volumes 90 and 200 give "volume 11:90:1 22:200:1 total=200", so a prefix such as "volume
  // 22:" matches only reports whose first speaker is 22.
  void onAudioVolumeIndication(const AudioVolumeInfo* s, unsigned int n, int total) override {
    std::string line = "volume";
    for (unsigned int i = 0; i < n; ++i) {
      line += " " + std::to_string(s[i].uid) + ":" + std::to_string(s[i].volume) + ":" +
              std::to_string(s[i].vad);
    }
    Add(line + " total=" + std::to_string(total));
  }
  void onActiveSpeaker(uid_t uid) override { Add("active " + std::to_string(uid)); }
  void onAudioMixingFinished() override { Add("mixing finished"); }

  // Waits for a line starting with `prefix`; returns it ("" on time-out).
  std::string WaitFor(const std::string& prefix, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    // The predicate runs before any waiting and scans from the first line, so an event that came
    // before the call is found too. Nothing is consumed: the same prefix returns the same earliest
    // line again. A limit of 0 ms just checks what is there now.
    cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        // Searching backwards from position 0 can only match at the start, which makes this a
        // starts-with test. "active 2" would therefore also match "active 22".
        if (l.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Returns a copy taken under the lock, so a test can walk it while further events are still
  // being added.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  // Every callback ends here. The lock lets callbacks arrive on a thread other than the test's,
  // and the notification makes a pending WaitFor scan again.
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates parallel runs and the test name separates tests within one run, so
    // no two share a schedule or WAV file.
    dir_ = std::filesystem::temp_directory_path() /
           ("rtc_standin_" + std::to_string(standin::testing::ProcessId()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // A schedule variable inherited from the surrounding shell would otherwise add events to tests
    // that set none.
    standin::testing::UnsetEnv(standin::kScheduleVariable);
    engine_ = createRtcEngine();
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    // The pointer is null when creation failed, since TearDown still runs after a failed SetUp,
    // and when a test has released the engine itself. Releasing here comes before handler_ is
    // destroyed.
    if (engine_ != nullptr) engine_->release(true);
    standin::testing::UnsetEnv(standin::kScheduleVariable);
    std::filesystem::remove_all(dir_);
  }
  // A failed assertion leaves only this helper, not the calling test, which then goes on with an
  // uninitialised engine.
  void Init() {
    rtc::RtcEngineContext ctx;
    ctx.eventHandler = &handler_;
    ctx.appId = "app";
    ASSERT_EQ(engine_->initialize(ctx), 0);
  }
  // Uses one fixed file name, so a second call in the same test replaces the first schedule. The
  // file is closed before the variable names it, so a reader finds the complete text.
  void Schedule(const std::string& json) {
    const auto path = dir_ / "schedule.json";
    FILE* f = std::fopen(path.string().c_str(), "w");
    std::fputs(json.c_str(), f);
    std::fclose(f);
    standin::testing::SetEnv(standin::kScheduleVariable, path.string());
  }

  std::filesystem::path dir_;
  RecordingHandler handler_;
  IRtcEngine* engine_ = nullptr;
};

TEST(StandinScript, ParsesEventsAndRejectsMalformedOnes) {
  struct Case {
    const char* json;
    bool ok;
    size_t count;
  };
  // The first three show the accepted shapes: a lone event, an array, and an object with an
  // "events" array. Two speakers still make one event, hence the count of 1. The others each break
  // one rule, such as a uid given as a string, a speaker without its third number, or a negative
  // time.
  const Case cases[] = {
      {R"({"event":"join","uid":7,"at_ms":10})", true, 1},
      {R"([{"event":"lost"},{"event":"interrupted"}])", true, 2},
      {R"({"events":[{"event":"volume","speakers":[[1,2,1],[3,4,0]],"total":4}]})", true, 1},
      {R"({"event":"teleport"})", false, 0},
      {R"({"uid":7})", false, 0},
      {R"({"event":"join","uid":"7"})", false, 0},
      {R"({"event":"volume","speakers":[[1,2]]})", false, 0},
      {R"({"event":"mute","uid":1,"muted":1})", false, 0},
      {R"({"event":"join","at_ms":-5})", false, 0},
      {R"({"event":"join")", false, 0},
  };
  for (const Case& c : cases) {
    std::vector<standin::ScriptEvent> events;
    std::string error;
    EXPECT_EQ(standin::ParseScript(c.json, events, error), c.ok) << c.json;
    EXPECT_EQ(events.size(), c.count) << c.json;
    // The error text must be empty exactly when parsing succeeds, so a rejection without a reason
    // fails as well.
    EXPECT_EQ(error.empty(), c.ok) << c.json << " " << error;
  }
  std::vector<standin::ScriptEvent> events;
  std::string error;
  ASSERT_TRUE(standin::ParseScript(R"({"event":"volume","speakers":[[1,2,1],[3,4,0]],"total":4})",
                                   events, error));
  ASSERT_EQ(events[0].speakers.size(), 2u);
  // The three numbers are uid, volume and vad in that order: [3,4,0] is uid 3 at volume 4, and the
  // first speaker's [1,2,1] ends in vad 1.
  EXPECT_EQ(events[0].speakers[1].uid, 3u);
  EXPECT_EQ(events[0].speakers[1].volume, 4u);
  EXPECT_EQ(events[0].speakers[0].vad, 1u);
}

// A schedule that cannot be used plays nothing and says why, in one line
// naming the file.
TEST_F(StandinTest, AnUnusableScheduleIsReportedAndPlaysNothing) {
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file at all
    size_t events;
    const char* reason;  // nullptr: nothing printed
  };
  const Case cases[] = {
      {"a good file", R"([{"event":"lost"}])", 1, nullptr},
      {"a missing file", nullptr, 0, "cannot be read"},
      {"malformed JSON", R"([{"event":)", 0, "malformed JSON"},
      {"an unknown event", R"([{"event":"teleport"}])", 0, "teleport"},
  };
  const auto path = dir_ / "schedule.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's file; without this the "missing file" case would read the good
    // one.
    std::filesystem::remove(path);
    if (c.content != nullptr) Schedule(c.content);
    // Schedule sets the variable too, but the missing-file case skips that call and still has to
    // name a path.
    standin::testing::SetEnv(standin::kScheduleVariable, path.string());
    ::testing::internal::CaptureStderr();
    const auto events = standin::LoadScheduleFromEnvironment();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(events.size(), c.events);
    if (c.reason == nullptr) {
      EXPECT_EQ(printed, "");
    } else {
      const std::string prefix = "rtc standin: schedule " + path.string() + ": ";
      EXPECT_EQ(printed.rfind(prefix, 0), 0u) << printed;
      EXPECT_NE(printed.find(c.reason), std::string::npos) << printed;
      // Exactly one newline means the whole report, reason included, fits on a single line.
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    }
  }
}

TEST_F(StandinTest, DecodesTheDurationAndLevelOfAWavFile) {
  const auto path = (dir_ / "tone.wav").string();
  ASSERT_TRUE(standin::testing::WriteToneWav(path, 1250, 0.5));
  std::string error;
  auto audio = standin::DecodeAudioFile(path, error);
  ASSERT_TRUE(audio.has_value()) << error;
  EXPECT_EQ(audio->duration_ms, 1250);
  // Half of 255 is about 127, so the level follows the tone's peak; the root mean square of this
  // sine would give about 90. The second probe, at 1300 ms, lies past the 1250 ms end and must
  // read as silence.
  EXPECT_NEAR(audio->LevelAt(600), 127, 2);
  EXPECT_EQ(audio->LevelAt(1300), 0u);

  // Begins with the right four letters but has no usable header, so recognising the start alone is
  // not enough to accept it.
  const auto junk = (dir_ / "junk.wav").string();
  FILE* f = std::fopen(junk.c_str(), "w");
  std::fputs("RIFF not really", f);
  std::fclose(f);
  EXPECT_FALSE(standin::DecodeAudioFile(junk, error).has_value());
  EXPECT_FALSE(standin::DecodeAudioFile((dir_ / "absent.wav").string(), error).has_value());
}

TEST_F(StandinTest, RefusesWhatTheServiceWouldRefuse) {
  // Before initialise every operation is refused.
  EXPECT_EQ(engine_->disableAudio(), rtc::ERR_NOT_INITIALIZED);
  EXPECT_EQ(engine_->joinChannel("t", "c", "i", 1), rtc::ERR_NOT_INITIALIZED);
  rtc::RtcEngineContext ctx;
  ctx.eventHandler = &handler_;
  ctx.appId = "";
  EXPECT_EQ(engine_->initialize(ctx), rtc::ERR_INVALID_ARGUMENT);
  // The refused initialisation must leave the engine uninitialised, and the valid one in Init must
  // still work afterwards.
  EXPECT_EQ(engine_->enableAudio(), rtc::ERR_NOT_INITIALIZED);
  Init();

  // The zero-cycles case needs a readable file, so that the cycle count is the only thing left to
  // refuse.
  const auto wav = (dir_ / "tone.wav").string();
  ASSERT_TRUE(standin::testing::WriteToneWav(wav, 200));
  struct Case {
    const char* what;
    std::function<int()> call;
    int want;
  };
  // The order matters, because all cases act on one engine. Those before "join" expect to be
  // outside a channel and those after it expect to be inside, so a new case belongs on the side
  // whose state it needs.
  const std::vector<Case> cases = {
      {"join without channel", [&] { return engine_->joinChannel("t", "", "", 1); },
       rtc::ERR_INVALID_ARGUMENT},
      {"join null channel", [&] { return engine_->joinChannel("t", nullptr, "", 1); },
       rtc::ERR_INVALID_ARGUMENT},
      {"leave outside a channel", [&] { return engine_->leaveChannel(); }, rtc::ERR_NOT_IN_CHANNEL},
      {"missing mixing file",
       [&] {
         return engine_->startAudioMixing((dir_ / "absent.wav").string().c_str(), false, false, 1);
       },
       rtc::ERR_FILE_OPEN_FAILED},
      {"mixing zero cycles",
       [&] { return engine_->startAudioMixing(wav.c_str(), false, false, 0); },
       rtc::ERR_INVALID_ARGUMENT},
      {"pause with nothing mixing", [&] { return engine_->pauseAudioMixing(); },
       rtc::ERR_NOT_READY},
      {"volume interval too short",
       [&] { return engine_->enableAudioVolumeIndication(5, 3, false); },
       rtc::ERR_INVALID_ARGUMENT},
      {"unknown encryption mode", [&] { return engine_->setEncryptionMode("rot13"); },
       rtc::ERR_INVALID_ARGUMENT},
      {"client role 3", [&] { return engine_->setClientRole(3); }, rtc::ERR_INVALID_ARGUMENT},
      {"signal volume 401", [&] { return engine_->adjustPlaybackSignalVolume(401); },
       rtc::ERR_INVALID_ARGUMENT},
      {"join", [&] { return engine_->joinChannel("t", "room", "", 9); }, rtc::ERR_OK},
      {"join twice", [&] { return engine_->joinChannel("t", "room", "", 9); }, rtc::ERR_REFUSED},
      {"channel profile while joined", [&] { return engine_->setChannelProfile(1); },
       rtc::ERR_REFUSED},
      {"lastmile test while joined", [&] { return engine_->enableLastmileTest(); },
       rtc::ERR_REFUSED},
      {"mute an unknown remote user", [&] { return engine_->muteRemoteAudioStream(5, true); },
       rtc::ERR_INVALID_ARGUMENT},
  };
  // The calls run here, one after another, not when the table is built.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.want) << c.what;
}

TEST_F(StandinTest, PlaysTheScheduleAndReportsVolumesAndTheActiveSpeaker) {
  // User 22 joins at 10 ms and user 11 is muted at 150 ms, which leaves about 140 ms, or some
  // seven reports at the 20 ms interval set below, with both speaking. Another 150 ms pass with 22
  // alone before it leaves.
  Schedule(R"({"events":[
    {"at_ms":0,"event":"join","uid":11,"volume":90},
    {"at_ms":10,"event":"join","uid":22,"volume":200},
    {"at_ms":150,"event":"mute","uid":11,"muted":true},
    {"at_ms":160,"event":"interrupted"},
    {"at_ms":170,"event":"lost"},
    {"at_ms":300,"event":"leave","uid":22,"reason":1}]})");
  Init();
  ASSERT_EQ(engine_->enableAudioVolumeIndication(20, 3, true), 0);
  ASSERT_EQ(engine_->joinChannel("tok", "room", "", 0), 0);
  // The join passes uid 0, so the test has no uid to expect and the prefix stops before it.
  EXPECT_NE(handler_.WaitFor("joined room "), "");
  EXPECT_NE(handler_.WaitFor("lost"), "");
  // Both speak in joining order; 11 is active until the louder 22 arrives.
  EXPECT_EQ(handler_.WaitFor("volume 11:90:1 22"), "volume 11:90:1 22:200:1 total=200");
  // After the mute only user 22 speaks.
  EXPECT_EQ(handler_.WaitFor("volume 22:"), "volume 22:200:1 total=200");
  EXPECT_EQ(handler_.WaitFor("active 22"), "active 22");
  EXPECT_EQ(handler_.WaitFor("offline "), "offline 22 1");
  // Taken after the "offline" line, the schedule's last event, so the five events compared below
  // have already been recorded. Volume and active-speaker lines are filtered out because their
  // number and position depend on timing.
  const auto lines = handler_.lines();
  std::vector<std::string> order;
  for (const auto& l : lines) {
    if (l.rfind("user", 0) == 0 || l.rfind("mute", 0) == 0 || l == "interrupted" || l == "lost")
      order.push_back(l);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"user 11", "user 22", "mute 11 1", "interrupted", "lost"}));
  ASSERT_EQ(engine_->leaveChannel(), 0);
  EXPECT_EQ(handler_.WaitFor("left "), "left users=2");  // user 11 and the local user
}

TEST_F(StandinTest, MixesAFileInRealTimeWithPauseAndFinish) {
  Init();
  const auto wav = (dir_ / "tone.wav").string();
  ASSERT_TRUE(standin::testing::WriteToneWav(wav, 300));
  ASSERT_EQ(engine_->startAudioMixing(wav.c_str(), false, false, 1), 0);
  EXPECT_EQ(engine_->getAudioMixingDuration(), 300);
  ASSERT_EQ(engine_->pauseAudioMixing(), 0);
  // Some playback may have happened before the pause, so the position is compared with itself
  // later and not with 0.
  const int paused_at = engine_->getAudioMixingCurrentPosition();
  // Longer than the whole 300 ms file, so a pause that did not hold would have let it finish by
  // now.
  std::this_thread::sleep_for(400ms);
  // Paused: neither the position moves nor does the file finish.
  EXPECT_EQ(engine_->getAudioMixingCurrentPosition(), paused_at);
  EXPECT_EQ(handler_.WaitFor("mixing finished", 0ms), "");
  // Moves to 100 ms while still paused, which leaves 200 ms to play.
  ASSERT_EQ(engine_->setAudioMixingPosition(100), 0);
  // Taken before the call: a test thread descheduled between the call and
  // this clock read would otherwise see the play-out shortened.
  const auto resumed = std::chrono::steady_clock::now();
  ASSERT_EQ(engine_->resumeAudioMixing(), 0);
  EXPECT_EQ(handler_.WaitFor("mixing finished"), "mixing finished");
  // The remaining 200 ms played out in real time.
  EXPECT_GE(std::chrono::steady_clock::now() - resumed, 190ms);
  // Once finished, the file no longer counts as mixing: its duration reads 0 and a pause is
  // refused.
  EXPECT_EQ(engine_->getAudioMixingDuration(), 0);
  EXPECT_EQ(engine_->pauseAudioMixing(), rtc::ERR_NOT_READY);
}

TEST_F(StandinTest, ReleaseStopsDeliveryBeforeItReturns) {
  Init();
  // A baseline, so the check at the end does not assume this is the only engine alive.
  const int live = rtc_standin_live_engines();
  // A long burst: release lands in the middle of it.
  ASSERT_EQ(rtc_standin_emit(R"({"event":"warning","code":1,"message":"m","repeat":100000})"), 1);
  // Makes sure delivery has begun before the release.
  ASSERT_NE(handler_.WaitFor("warning"), "");
  engine_->release(false);
  // Keeps TearDown from releasing the engine a second time.
  engine_ = nullptr;
  const size_t after_release = handler_.lines().size();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handler_.lines().size(), after_release);
  // Fewer lines than the burst holds shows that release cut it short and did not simply wait for
  // it to run out.
  EXPECT_LT(after_release, 100000u);
  EXPECT_EQ(rtc_standin_live_engines(), live - 1);
}

// Two threads meet here before each round (a mutex and a condition:
// MinGW's std::barrier can deadlock).
class TwoPartyBarrier {
 public:
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The first thread remembers generation 0 and waits; the second brings arrived_ to 2, resets
    // it to 0 and moves the generation to 1, which frees the first. Waiting on arrived_ would not
    // work, as it is already back at 0 when the first thread wakes.
    const uint64_t generation = generation_;
    if (++arrived_ == 2) {
      arrived_ = 0;
      ++generation_;
      met_.notify_all();
      return;
    }
    met_.wait(lock, [&] { return generation_ != generation; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable met_;
  int arrived_ = 0;
  uint64_t generation_ = 0;
};

TEST_F(StandinTest, OfTwoOverlappingJoinsOnlyOneGetsIn) {
  // A long schedule makes the file's reading, which comes before the join,
  // take long enough for two joins to overlap; its events lie far ahead and
  // are dropped by each leave.
  std::string json = R"({"events":[)";
  for (int i = 0; i < 3000; ++i) {
    json += (i == 0 ? "" : ",") + std::string(R"({"at_ms":600000,"event":"lost"})");
  }
  Schedule(json + "]}");
  Init();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TwoPartyBarrier start;
    int results[2] = {0, 0};
    auto join = [&](int i) {
      start.ArriveAndWait();
      // Each thread writes only its own slot, and the slots are read after both threads are
      // joined, so they need no lock.
      results[i] = engine_->joinChannel("t", "room", "", 0);
    };
    std::thread a(join, 0), b(join, 1);
    a.join();
    b.join();
    std::vector<int> got = {results[0], results[1]};
    // Either thread may win, so the results are sorted before comparing; ERR_REFUSED is the lower
    // value and comes first.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{rtc::ERR_REFUSED, rtc::ERR_OK}));
    // The next round has to start outside the channel, or both of its joins would be refused.
    ASSERT_EQ(engine_->leaveChannel(), rtc::ERR_OK);
  }
}

TEST_F(StandinTest, RecordsCallsWithTheirArguments) {
  // Discards what was recorded earlier, so the text read below starts with initialize.
  rtc_standin_take_calls(nullptr, 0);
  Init();
  engine_->joinChannel("t", "c", "i", 7);
  engine_->setEncryptionSecret("hunter2");
  std::string calls(256, '\0');
  const int n = rtc_standin_take_calls(calls.data(), static_cast<int>(calls.size()));
  // The return value is the number of characters written; the rest of the 256-byte buffer is cut
  // off before comparing.
  calls.resize(static_cast<size_t>(n));
  // The encryption secret is recorded as ***, while the other arguments appear as passed.
  EXPECT_EQ(calls, "initialize(app)\njoinChannel(t, c, i, 7)\nsetEncryptionSecret(***)\n");
  // This switch belongs to no single engine, so it must be turned off again or later tests would
  // fail in SetUp. The check between uses EXPECT so that the reset is reached even when it fails.
  rtc_standin_set_create_fails(1);
  EXPECT_EQ(createRtcEngine(), nullptr);
  rtc_standin_set_create_fails(0);
}

// Only the entry point and the test control leave the library: a leaked
// standard-library instance could be bound in place of a user's own copy.
TEST(StandinExports, ExportsTheEntryPointAndTheControlOnly) {
  const std::set<std::string> want = {"createRtcEngine",          "rtc_standin_emit",
                                      "rtc_standin_live_engines", "rtc_standin_set_create_fails",
                                      "rtc_standin_take_calls",   "rtc_standin_wait_idle",
                                      "rtc_standin_hold_call",    "rtc_standin_wait_held",
                                      "rtc_standin_release_call"};
  std::set<std::string> got;
  std::string error;
  ASSERT_TRUE(standin::testing::ExportedNames(RTC_SDK_LIBRARY, &got, &error)) << error;
  // Comparing whole sets catches an extra export as well as a missing one, so a new control
  // function must be added to the list above.
  EXPECT_EQ(got, want);
}

}  // namespace
