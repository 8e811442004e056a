/*
 * Drives the plugin through its method channel over an in-memory messenger, against the real media
 * library and, in the last test, against a library name that cannot be loaded. The fixture writes
 * generated WAV files into a folder of its own, sends calls by method name and polls "isPlaying"
 * for state changes. Length, elapsed time and playing state show what the library did, while the
 * fake crash reporter shows which calls ended in an exception instead of an ordinary reply.
 */
#include "plugins/audio_player/audio_player_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/testing/console_capture.h"
#include "base/testing/fake_crash_reporter.h"
#include "flutter/plugin/testing/call_method.h"
#include "flutter/plugin/testing/in_memory_messenger.h"
#include "host_services/testing/http_file_server.h"
#include "plugins/audio_player/testing/wav_file.h"

namespace lumora::plugins::audio_player {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using deskhost::plugin::CodecMap;
using deskhost::plugin::CodecValue;
using deskhost::testing::CallMethod;
using deskhost::testing::CallOutcome;
using testing::MakeWav;

// How far the reported length may be from the file's.
constexpr int64_t kLengthTolerance = 50;

// Members are destroyed in reverse order, so plugin_ goes first, while the messenger and the crash
// reporter it was served with still exist. Keep plugin_ declared last.
class AudioPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes running side by side out of
    // each other's folders.
    dir_ = fs::temp_directory_path() /
           ("audio_player_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // A fatal failure in SetUp skips the test body, so no test runs against a channel that was not
    // served.
    ASSERT_TRUE(plugin_.InitPlugin(messenger_).ok());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A WAV file of `millis` in the test's folder, as a file URL.
  std::string WavUrl(const std::string& name, int millis) {
    const fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before its URL is handed out.
    std::ofstream(p, std::ios::binary) << MakeWav(millis);
    return "file://" + p.string();
  }

  // Generous: making a library instance scans its modules, which takes tens
  // of seconds under ThreadSanitizer.
  CallOutcome Call(const std::string& method, CodecValue args = CodecValue()) {
    return CallMethod(messenger_, kChannelName, method, std::move(args), 120s);
  }
  // For calls that must reply with a value. A failed call is recorded here and yields a null
  // value, which then also fails the caller's comparison with the expected one.
  CodecValue Value(const std::string& method) {
    CallOutcome out = Call(method);
    EXPECT_TRUE(out.value.has_value()) << method;
    return out.value.value_or(CodecValue());
  }
  // Returns the whole outcome, not just the value, so a test can look at an error reply. Where
  // tests compare .value directly, an empty optional is unequal to any CodecValue.
  CallOutcome Open(const std::string& path) {
    return Call("open", CodecValue(CodecMap{{CodecValue("path"), CodecValue(path)}}));
  }
  // Polls "isPlaying" until it reads `want` or `limit` passes.
  bool WaitPlaying(bool want, std::chrono::milliseconds limit = 5s) {
    // The limit is checked only between calls: a slow "isPlaying" call can overrun it, as a single
    // call may take up to 120 s.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Value("isPlaying") == CodecValue(want)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::path dir_;
  deskhost::testing::ScopedFakeCrashReporter crash_;
  deskhost::testing::InMemoryMessenger messenger_;
  AudioPlayerPlugin plugin_;
};

TEST_F(AudioPlayerTest, WithoutAPlayerEveryMethodAnswersItsDefault) {
  const struct {
    const char* method;
    CodecValue reply;
  } cases[] = {
      {"getLength", CodecValue(int64_t{0})},
      {"getPosition", CodecValue(int32_t{0})},
      {"isPlaying", CodecValue(false)},
      {"play", CodecValue(true)},
      {"pause", CodecValue(true)},
      {"resume", CodecValue(true)},
      {"stop", CodecValue(true)},
      {"close", CodecValue(true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    CallOutcome out = Call(c.method);
    ASSERT_TRUE(out.value.has_value());
    EXPECT_EQ(*out.value, c.reply);
    // The standard codec encodes a 32-bit and a 64-bit zero differently, so the kind is part of
    // the reply: "getLength" answers int64 and "getPosition" int32.
    EXPECT_EQ(out.value->kind(), c.reply.kind());
  }
  EXPECT_TRUE(crash_->events().empty());
}

TEST_F(AudioPlayerTest, PlaysAFileInRealTimeWithPauseAndResume) {
  ASSERT_EQ(Open(WavUrl("tone.wav", 2000)).value, CodecValue(true));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Value("play"), CodecValue(true));
  // Polled because the library starts playback on its own threads; "play" can reply before sound
  // is running.
  ASSERT_TRUE(WaitPlaying(true));

  const CodecValue length = Value("getLength");
  ASSERT_TRUE(length.Is<int64_t>());
  EXPECT_NEAR(length.Get<int64_t>(), 2000, kLengthTolerance);
  EXPECT_EQ(Value("getPosition"), CodecValue(int32_t{0}));  // a fraction, truncated

  // Paused, the sound stops being consumed; the pause is added to the end.
  ASSERT_EQ(Value("pause"), CodecValue(true));
  // The first wait lets the pause take effect. The second reading, half a second later, shows that
  // the player stays paused.
  ASSERT_TRUE(WaitPlaying(false));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Value("isPlaying"), CodecValue(false));
  ASSERT_EQ(Value("resume"), CodecValue(true));
  ASSERT_TRUE(WaitPlaying(true));

  // This time nothing asks for a stop: the wait ends when the file runs out. Two seconds of sound
  // need more headroom than the default 5 s limit gives on a slow machine.
  ASSERT_TRUE(WaitPlaying(false, 10s));
  const auto played = std::chrono::steady_clock::now() - started;
  // Two seconds of sound and half a second of pause took real time.
  EXPECT_GE(played, 2300ms);
  // Nominal time is 2000 + 500 = 2500 ms. The lower bound allows 200 ms less, the upper one 5.5 s
  // more for start-up and polling.
  EXPECT_LT(played, 8s);
  EXPECT_TRUE(crash_->events().empty());
}

TEST_F(AudioPlayerTest, StopAndCloseEndPlayback) {
  ASSERT_EQ(Open(WavUrl("tone.wav", 2000)).value, CodecValue(true));
  ASSERT_EQ(Value("play"), CodecValue(true));
  ASSERT_TRUE(WaitPlaying(true));
  EXPECT_EQ(Value("stop"), CodecValue(true));
  // Read once, without polling: the stop must have taken effect by the time its call replies.
  EXPECT_EQ(Value("isPlaying"), CodecValue(false));

  // "stop" keeps the player and its media, so "play" works again without another "open"; after
  // "close" it would have nothing to play.
  ASSERT_EQ(Value("play"), CodecValue(true));
  ASSERT_TRUE(WaitPlaying(true));
  EXPECT_EQ(Value("close"), CodecValue(true));
  // No player any more: the defaults, not the released player's values.
  EXPECT_EQ(Value("isPlaying"), CodecValue(false));
  EXPECT_EQ(Value("getLength"), CodecValue(int64_t{0}));
}

TEST_F(AudioPlayerTest, OpenAgainReplacesThePlayingPlayer) {
  ASSERT_EQ(Open(WavUrl("long.wav", 2000)).value, CodecValue(true));
  ASSERT_EQ(Value("play"), CodecValue(true));
  ASSERT_TRUE(WaitPlaying(true));

  // Opened while the first file is still sounding, so the replacement has to end a running player
  // and not just an idle one.
  ASSERT_EQ(Open(WavUrl("short.wav", 1000)).value, CodecValue(true));
  EXPECT_EQ(Value("isPlaying"), CodecValue(false));  // the new one has not started
  ASSERT_EQ(Value("play"), CodecValue(true));
  ASSERT_TRUE(WaitPlaying(true));
  const CodecValue length = Value("getLength");
  ASSERT_TRUE(length.Is<int64_t>());
  // The two files differ by 1000 ms, far beyond the tolerance of 50, so the old player's length
  // cannot pass for the new one's.
  EXPECT_NEAR(length.Get<int64_t>(), 1000, kLengthTolerance);
}

TEST_F(AudioPlayerTest, EmptyPathIsAnErrorAndKeepsTheCurrentPlayer) {
  ASSERT_EQ(Open(WavUrl("tone.wav", 2000)).value, CodecValue(true));
  ASSERT_EQ(Value("play"), CodecValue(true));
  ASSERT_TRUE(WaitPlaying(true));

  // An empty path has the right kind, so it gets an error reply and no value; an argument of the
  // wrong kind gets a null value and a crash report instead.
  CallOutcome out = Open("");
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->Code(), "error");
  EXPECT_EQ(out.error->Message(), "name is empty");
  // The refusal has to come before the current player is released, or the sound would have ended
  // here.
  EXPECT_EQ(Value("isPlaying"), CodecValue(true));
}

TEST_F(AudioPlayerTest, LocationsThatYieldNoSoundStillOpen) {
  const std::string missing = "file://" + (dir_ / "missing.wav").string();
  for (const std::string& location : {std::string("not a location at all"), missing}) {
    SCOPED_TRACE(location);
    // "open" replies true once a player exists; whether the location can be read shows only in
    // playback. One location is no URL, the other is a well-formed URL of a file that does not
    // exist.
    ASSERT_EQ(Open(location).value, CodecValue(true));
    EXPECT_EQ(Value("play"), CodecValue(true));
    // Gives the library time to try the location and give up, so the next reading is not taken
    // before the attempt.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Value("isPlaying"), CodecValue(false));
    EXPECT_EQ(Value("getLength"), CodecValue(int64_t{0}));
  }
  EXPECT_TRUE(crash_->events().empty());
}

TEST_F(AudioPlayerTest, PlaysAFileServedOverHttp) {
  deskhost::host_services::testing::HttpFileServer server;
  server.Add("/tone.wav", MakeWav(2000), "audio/wav");
  ASSERT_EQ(Open(server.Url("/tone.wav")).value, CodecValue(true));
  ASSERT_EQ(Value("play"), CodecValue(true));
  ASSERT_TRUE(WaitPlaying(true));
  const CodecValue length = Value("getLength");
  ASSERT_TRUE(length.Is<int64_t>());
  EXPECT_NEAR(length.Get<int64_t>(), 2000, kLengthTolerance);
  // Confirms that the file was requested from the server.
  EXPECT_TRUE(server.WaitForPath("/tone.wav", nullptr));
}

TEST_F(AudioPlayerTest, ArgumentOfAnotherKindIsReportedAndRepliesNull) {
  CallOutcome out = Call("open", CodecValue("file:///tmp/x.wav"));  // not a map
  ASSERT_TRUE(out.value.has_value());
  EXPECT_TRUE(out.value->IsNull());
  // A map this time, but with a number as its path: the check on the entry is a separate step from
  // the check on the argument as a whole.
  out = Call("open", CodecValue(CodecMap{{CodecValue("path"), CodecValue(int32_t{7})}}));
  ASSERT_TRUE(out.value.has_value());
  EXPECT_TRUE(out.value->IsNull());
  // Each report is a capture followed by a flush.
  ASSERT_TRUE(crash_->WaitForEvents(4));
  // Two failed calls give four events: 0 and 1 belong to the first call, 2 and 3 to the second.
  EXPECT_EQ(crash_->events()[0].kind, deskhost::testing::FakeCrashReporter::Event::Kind::kCapture);
  EXPECT_EQ(crash_->events()[1].timeout, deskhost::kCrashFlushTimeout);
}

// Builds its own plugin instead of using the fixture, whose plugin binds the default library name.
TEST(AudioPlayerWithoutLibrary, PrintsOneLineAndRefusesEveryCall) {
  deskhost::testing::ScopedFakeCrashReporter crash;
  deskhost::testing::InMemoryMessenger messenger;
  // Has to exist before InitPlugin, which prints the line about the missing library.
  deskhost::testing::ConsoleCapture console;
  AudioPlayerPlugin plugin("libnosuchplayer.dll");
  // A missing library does not fail the start: InitPlugin still succeeds and the channel answers.
  ASSERT_TRUE(plugin.InitPlugin(messenger).ok());
  const std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("libnosuchplayer.dll"), std::string::npos) << lines[0];

  const char* methods[] = {"close",  "play",        "stop",      "pause",
                           "resume", "getPosition", "getLength", "isPlaying"};
  // A running total, as the reporter keeps earlier events: 2 after "close", 16 after all eight
  // methods, and 18 after the "open" below.
  size_t reports = 0;
  for (const char* m : methods) {
    SCOPED_TRACE(m);
    CallOutcome out = CallMethod(messenger, kChannelName, m);
    ASSERT_TRUE(out.value.has_value());
    // Null even for "close" and "stop", which reply true without a player when the library is
    // present.
    EXPECT_TRUE(out.value->IsNull());
    reports += 2;
    EXPECT_TRUE(crash->WaitForEvents(reports));
  }
  // The argument is well formed, so the null reply comes from the missing library and not from
  // argument checking.
  CallOutcome out = CallMethod(messenger, kChannelName, "open",
                               CodecValue(CodecMap{{CodecValue("path"), CodecValue("file:///x")}}));
  ASSERT_TRUE(out.value.has_value());
  EXPECT_TRUE(out.value->IsNull());
  EXPECT_TRUE(crash->WaitForEvents(reports + 2));
  // Event 0 is the capture for "close"; its message carries the load error, which names the
  // library.
  EXPECT_NE(crash->events()[0].exception.message.find("libnosuchplayer.dll"), std::string::npos);
}

}  // namespace
}  // namespace lumora::plugins::audio_player
