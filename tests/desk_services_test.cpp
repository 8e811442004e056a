// The real lumora answering the audio player and default channel plugins
// through the engine stand-in's control socket.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/utsname.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host_services/testing/http_file_server.h"
#include "plugins/audio_player/testing/wav_file.h"
#include "tests/host_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hosttest::HostProcess;

constexpr const char* kDefaultChannel = "default_plugin_method_channel";
constexpr const char* kAudioChannel = "ovra/lumora/audio_player";

// The "result" member of a decoded reply, as compact JSON.
std::string Result(const std::string& reply_json) {
  rapidjson::Document d;
  d.Parse(reply_json.c_str());
  if (d.HasParseError() || !d.IsObject() || !d.HasMember("result")) return "<" + reply_json + ">";
  return hosttest::Compact(d["result"]);
}

// Making a media-player instance and starting a web view's helper processes
// each take seconds on a loaded machine (tens under ThreadSanitizer), well
// past the control socket's default reply limit.
constexpr std::chrono::milliseconds kSlowCallLimit = 120s;

// `Send` with kSlowCallLimit as the reply limit.
std::string SendSlow(HostProcess& host, const std::string& channel, const std::string& method,
                     const std::string& argsJson) {
  rapidjson::Document reply = host.Command(
      R"({"cmd":"send","channel":")" + channel + R"(","method":")" + method + R"(","args":)" +
      argsJson + R"(,"timeout_ms":)" + std::to_string(kSlowCallLimit.count()) + "}");
  EXPECT_TRUE(reply.IsObject() && reply.HasMember("ok") && reply["ok"].GetBool())
      << hosttest::Compact(reply) << host.Output();
  return reply.HasMember("reply") ? hosttest::Compact(reply["reply"]) : hosttest::Compact(reply);
}

// The kernel release's leading three numbers, as the host should report.
std::string KernelVersion() {
  utsname u{};
  uname(&u);
  std::string r = u.release;
  int dots = 0;
  size_t i = 0;
  for (; i < r.size(); ++i) {
    if (r[i] == '.' && ++dots == 3) break;
    if (r[i] != '.' && (r[i] < '0' || r[i] > '9')) break;
  }
  return r.substr(0, i);
}

TEST(DeskServices, TheProgramAnswersDigestSystemInfoAndAudio) {
  HostProcess host;
  host.Start({{"LUMORA_TEST_AUDIO_PACING", "1"}});
  host.WindowId();

  const fs::path file = host.appdata() / "digest.txt";
  std::ofstream(file, std::ios::binary) << "abc";
  EXPECT_EQ(Result(host.Send(kDefaultChannel, "getFileMD5", "\"" + file.string() + "\"")),
            "\"900150983cd24fb0d6963f7d28e17f72\"");

  const std::string version = "\"" + KernelVersion() + "\"";
  rapidjson::Document info;
  info.Parse(host.Send(kDefaultChannel, "getSystemInfo", "null").c_str());
  ASSERT_TRUE(info.IsObject() && info.HasMember("result") && info["result"].IsObject())
      << host.Output();
  EXPECT_EQ(hosttest::Compact(info["result"]["version"]), version);
  EXPECT_EQ(hosttest::Compact(info["result"]["model"]), version);
  EXPECT_TRUE(info["result"]["mac"].IsString());

  const fs::path wav = host.appdata() / "tone.wav";
  std::ofstream(wav, std::ios::binary) << lumora::plugins::audio_player::testing::MakeWav(2000);
  EXPECT_EQ(
      Result(SendSlow(host, kAudioChannel, "open", R"({"path":"file://)" + wav.string() + "\"}")),
      "true");
  EXPECT_EQ(Result(host.Send(kAudioChannel, "play", "null")), "true");
  bool playing = false;
  for (int i = 0; i < 100 && !playing; ++i) {
    playing = Result(host.Send(kAudioChannel, "isPlaying", "null")) == "true";
    if (!playing) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(playing);
  rapidjson::Document length;
  length.Parse(host.Send(kAudioChannel, "getLength", "null").c_str());
  ASSERT_TRUE(length.IsObject() && length.HasMember("result")) << host.Output();
  const rapidjson::Value& l = length["result"];
  // An int64 travels tagged; its value is the file's length within 50 ms.
  ASSERT_TRUE(l.IsObject() && l.HasMember("$int64")) << hosttest::Compact(l);
  EXPECT_NEAR(l["$int64"].GetInt64(), 2000, 50);

  host.CloseWindow();
  EXPECT_EQ(host.WaitExit(20s), 0) << host.Output();
}

TEST(DeskServices, LoginThroughTheProgramRepliesTheTokenAndTheProgramStillClosesCleanly) {
  deskhost::host_services::testing::HttpFileServer server;
  server.Add("/login.html",
             "<html><body><script>setTimeout(function(){location.replace("
             "'/done.html#expires_in=60&access_token=E2E-TOKEN');},300);</script></body></html>",
             "text/html");
  server.Add("/done.html", "<html><body>done</body></html>", "text/html");
  HostProcess host;
  host.Start();
  host.WindowId();

  const std::string args =
      R"({"title":"E2E login","url":")" + server.Url("/login.html") + R"(","headers":""})";
  EXPECT_EQ(Result(SendSlow(host, kDefaultChannel, "openQQLogin", args)), "\"E2E-TOKEN\"");
  // The token is handed back, never printed.
  EXPECT_EQ(host.Output().find("E2E-TOKEN"), std::string::npos);
  // The main window still answers after a web view came and went.
  EXPECT_EQ(Result(host.Send(kAudioChannel, "isPlaying", "null")), "false");

  host.CloseWindow();
  EXPECT_EQ(host.WaitExit(20s), 0) << host.Output();
}

}  // namespace
