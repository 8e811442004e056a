// The plugin's calls into the library, in order, against a recording
// stand-in loaded by its bare name from the test's own folder.
#include <gtest/gtest.h>

#include <string>

#include "base/testing/console_capture.h"
#include "base/testing/fake_crash_reporter.h"
#include "flutter/plugin/testing/call_method.h"
#include "flutter/plugin/testing/in_memory_messenger.h"
#include "host_services/library_loader.h"
#include "plugins/audio_player/audio_player_plugin.h"

namespace lumora::plugins::audio_player {
namespace {

using deskhost::plugin::CodecMap;
using deskhost::plugin::CodecValue;
using deskhost::testing::CallMethod;
using deskhost::testing::CallOutcome;

// The same name is used by the test's own load and by the plugin, so both have to resolve to one
// file.
constexpr const char* kRecordingLibrary = "recording_vlc.dll";

// Gives tests the recording library's controls next to a plugin bound to that library. Expected
// logs spell out object numbers, so they depend on the reset in SetUp and on the order in which
// objects are made.
class AudioPlayerSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading a library that is already loaded gives the same module with the same globals, so the
    // controls fetched here act on the log that the plugin's calls write to.
    auto lib = deskhost::host_services::Library::Load(kRecordingLibrary);
    ASSERT_TRUE(lib.ok()) << lib.error();
    take_log_ = *(*lib)->Function<const char* (*)()>("recording_vlc_take_log");
    fail_ = *(*lib)->Function<void (*)(const char*)>("recording_vlc_fail");
    (*(*lib)->Function<void (*)()>("recording_vlc_reset"))();
    // Comes after the reset, because the library's globals outlast a test. The first "open" of a
    // test therefore makes instance 1, player 2 and media 3.
    ASSERT_TRUE(plugin_.InitPlugin(messenger_).ok());
  }

  CallOutcome Call(const std::string& method, CodecValue args = CodecValue()) {
    return CallMethod(messenger_, kChannelName, method, std::move(args));
  }
  CallOutcome Open(const std::string& path) {
    return Call("open", CodecValue(CodecMap{{CodecValue("path"), CodecValue(path)}}));
  }
  // Taking the log also empties it. The text is copied at once because the returned pointer refers
  // to a buffer in the library that the next take overwrites.
  std::string TakeLog() { return take_log_(); }

  deskhost::testing::ScopedFakeCrashReporter crash_;
  deskhost::testing::InMemoryMessenger messenger_;
  AudioPlayerPlugin plugin_{kRecordingLibrary};
  const char* (*take_log_)() = nullptr;
  void (*fail_)(const char*) = nullptr;
};

TEST_F(AudioPlayerSequenceTest, OpenMakesAPlayerAndHandsItTheMedia) {
  ASSERT_EQ(Open("file:///a.wav").value, CodecValue(true));
  // The media is released right after it is set: the player holds its own reference, so the
  // plugin's is no longer needed.
  EXPECT_EQ(TakeLog(),
            "args --no-video --quiet\n"
            "new instance -> 1\n"
            "player on 1\n"
            "new player -> 2\n"
            "location file:///a.wav\n"
            "new media -> 3\n"
            "set media 3 on 2\n"
            "release media 3\n");
}

TEST_F(AudioPlayerSequenceTest, SecondOpenStopsAndReleasesTheFirstBeforeMakingTheNext) {
  ASSERT_EQ(Open("file:///a.wav").value, CodecValue(true));
  TakeLog();
  ASSERT_EQ(Open("file:///b.wav").value, CodecValue(true));
  const std::string log = TakeLog();
  // "args" is the first thing logged when an instance is created, so the part before it is what
  // happened to the old player.
  EXPECT_EQ(log.substr(0, log.find("args")),
            "stop 2\n"
            "release player 2\n"
            "release instance 1\n");
  // Numbering goes on from the first three objects: the second "open" makes instance 4, player 5
  // and media 6.
  EXPECT_NE(log.find("set media 6 on 5"), std::string::npos) << log;
}

TEST_F(AudioPlayerSequenceTest, ControlsReachTheCurrentPlayer) {
  ASSERT_EQ(Open("file:///a.wav").value, CodecValue(true));
  TakeLog();
  const struct {
    const char* method;
    CodecValue reply;
    const char* log;
  } cases[] = {
      {"play", CodecValue(true), "play 2\n"},
      {"resume", CodecValue(true), "play 2\n"},
      {"pause", CodecValue(true), "pause 2\n"},
      {"stop", CodecValue(true), "stop 2\n"},
      // 0.999 of the length is still 0 by truncation.
      {"getPosition", CodecValue(int32_t{0}), ""},
      {"getLength", CodecValue(int64_t{1234}), ""},
      {"isPlaying", CodecValue(false), ""},
      {"close", CodecValue(true), "stop 2\nrelease player 2\nrelease instance 1\n"},
      {"close", CodecValue(true), ""},  // nothing left to release
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    CallOutcome out = Call(c.method);
    ASSERT_TRUE(out.value.has_value());
    EXPECT_EQ(*out.value, c.reply);
    EXPECT_EQ(out.value->kind(), c.reply.kind());
    EXPECT_EQ(TakeLog(), c.log);
  }
}

TEST_F(AudioPlayerSequenceTest, UnparsableLocationLeavesThePlayerWithoutMedia) {
  ASSERT_EQ(Open("unparsable").value, CodecValue(true));
  EXPECT_EQ(TakeLog().find("set media"), std::string::npos);
  EXPECT_EQ(Call("play").value, CodecValue(true));
  EXPECT_EQ(TakeLog(), "play 2\n");
}

TEST_F(AudioPlayerSequenceTest, FailedCreationPrintsALineAndLeavesNoPlayer) {
  for (const char* what : {"instance", "player"}) {
    SCOPED_TRACE(what);
    // A working player comes first, so the failing "open" below has an old one to replace.
    ASSERT_EQ(Open("file:///a.wav").value, CodecValue(true));
    TakeLog();
    fail_(what);
    deskhost::testing::ConsoleCapture console;
    ASSERT_EQ(Open("file:///b.wav").value, CodecValue(false));
    ASSERT_FALSE(console.lines().empty());
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_EQ(console.lines()[0].rfind("vlc media player created failed", 0), 0u);
    const std::string log = TakeLog();
    // A made instance is given back when its player could not be made.
    if (std::string(what) == "player") {
      EXPECT_NE(log.find("release instance"), std::string::npos) << log;
    }
    // Creation stops at the failed object; the location is never handed to the library.
    EXPECT_EQ(log.find("location"), std::string::npos) << log;
    EXPECT_EQ(Call("getLength").value, CodecValue(int64_t{0}));  // no current player
    EXPECT_EQ(TakeLog(), "");
    // Lets creation succeed again, which the first "open" of the next round needs.
    fail_("");
  }
}

}  // namespace
}  // namespace lumora::plugins::audio_player
