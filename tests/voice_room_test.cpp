// Voice rooms end to end: the real lumora program on the engine stand-in,
// voicebridge and the RTC stand-in beside it, driven through the engine's
// control socket as the Flutter application would.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "standins/rtc_sdk/testing/wav_file.h"
#include "tests/host_harness.h"

namespace hosttest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChannel = "agora_rtc_engine";
constexpr int kMixDurationMs = 1200;

class VoiceRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program's folder gets the two libraries the plugin loads.
    for (const char* lib : {"libvoicebridge.so", "libagora_rtc_sdk.so"}) {
      fs::create_symlink(fs::path(LUMORA_DIST_DIR) / lib, host_.folder() / lib);
    }
    schedule_ = host_.folder().parent_path() / "schedule.json";
    std::ofstream(schedule_) << R"({"events":[
      {"at_ms":100,"event":"join","uid":4242,"volume":200},
      {"at_ms":150,"event":"join","uid":5151,"volume":90}]})";
    wav_ = host_.folder().parent_path() / "music.wav";
    ASSERT_TRUE(standin::testing::WriteToneWav(wav_.string(), kMixDurationMs));
    ParkPointer();
    host_.Start({{"LUMORA_RTC_SCHEDULE", schedule_.string()}});
    ASSERT_NE(host_.WindowId(), 0u);
  }
  void TearDown() override {
    host_.CloseWindow();
    EXPECT_EQ(host_.WaitExit(20s), 0) << host_.Output();
  }

  std::string call(const std::string& method, const std::string& args) {
    return host_.Send(kChannel, method, args);
  }
  // The arguments of every call of `method` the host made so far, as compact
  // JSON, after waiting until there are `count`.
  std::vector<std::string> received(const std::string& method, size_t count,
                                    std::chrono::milliseconds timeout = 10s) {
    (void)host_.Command(R"({"cmd":"wait","type":"message","channel":")" + std::string(kChannel) +
                        R"(","method":")" + method + R"(","count":)" + std::to_string(count) +
                        R"(,"timeout_ms":)" + std::to_string(timeout.count()) + "}");
    auto doc = host_.Command(R"({"cmd":"transcript","type":"message","channel":")" +
                             std::string(kChannel) + R"(","method":")" + method + R"("})");
    std::vector<std::string> out;
    for (const auto& e : doc["entries"].GetArray()) {
      const auto& decoded = e["decoded"];
      out.push_back(decoded.HasMember("args") ? Compact(decoded["args"]) : Compact(decoded));
    }
    return out;
  }

  HostProcess host_;
  fs::path schedule_, wav_;
};

TEST_F(VoiceRoom, JoinHearSpeakersMixMusicAndLeave) {
  EXPECT_EQ(call("create", R"({"appId":"e2e-app"})"), R"({"result":true})");
  EXPECT_EQ(call("joinChannel", R"({"token":"","channelId":"room-1","uid":7,"info":""})"),
            R"({"result":true})");
  // The status string of 0: one U+0000 character.
  EXPECT_EQ(call("enableAudioVolumeIndication", R"({"interval":50,"smooth":3,"vad":true})"),
            R"({"result":"\u0000"})");

  auto joined = received("onUserJoined", 2);
  ASSERT_GE(joined.size(), 2u) << host_.Output();
  EXPECT_NE(joined[0].find(R"("uid":4242)"), std::string::npos) << joined[0];
  EXPECT_NE(joined[0].find(R"("elapsed":)"), std::string::npos);

  // Once both users speak, an indication lists them in the room's order.
  const std::string both =
      R"({"speakers":[{"uid":4242,"vad":1,"volume":200},{"uid":5151,"vad":1,"volume":90}],)"
      R"("totalVolume":200})";
  bool seen = false;
  for (size_t n = 1; n <= 20 && !seen; ++n) {
    for (const auto& v : received("onAudioVolumeIndication", n)) seen = seen || v == both;
  }
  EXPECT_TRUE(seen) << host_.Output();
  auto active = received("onActiveSpeaker", 1);
  ASSERT_GE(active.size(), 1u);
  EXPECT_EQ(active[0], "4242");

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("startAudioMixing", R"({"filePath":")" + wav_.string() +
                                         R"(","loopback":false,"replace":false,"cycle":1})"),
            R"({"result":"\u0000"})");
  EXPECT_EQ(call("getAudioMixingDuration", "null"), R"({"result":"\u0002"})");
  auto finished = received("onAudioMixingFinished", 1, 10s);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0], R"("")");
  // Never before the file has played through.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kMixDurationMs));

  EXPECT_EQ(call("leaveChannel", "null"), R"({"result":true})");
  auto left = received("onLeaveChannel", 1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find(R"("users":3)"), std::string::npos) << left[0];
  EXPECT_EQ(call("destroy", "null"), R"({"result":true})");
}

}  // namespace
}  // namespace hosttest
