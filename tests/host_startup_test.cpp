// The real lumora program on the stand-in engine: start-up, its failures,
// what the engine receives, and the clean close.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/host_harness.h"

namespace hosttest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Host lines ("deskhost: ...") and the entry's error line, without the
// advisory lines printed before the entry.
std::vector<std::string> hostLines(const HostProcess& host) {
  std::vector<std::string> out;
  for (const auto& line : host.OutputLines()) {
    // The plugin name is matched anywhere in a line, the second advisory line only as a whole.
    // Whatever else was printed stays in the result, so tests can check the exact count or the
    // last line.
    if (line.find("VideoPlayerPlugin") != std::string::npos ||
        line == "Please read the plugin README!") {
      continue;
    }
    out.push_back(line);
  }
  return out;
}

TEST(HostStartup, StartsShowsTheWindowAndClosesCleanly) {
  ParkPointer();
  HostProcess host;
  host.Start();
  const unsigned long window = host.WindowId();
  ASSERT_NE(window, 0u);
  // The icon and size limits are set after the window opens, before the
  // engine starts.
  ASSERT_EQ(host.Entries("start").Size(), 1u);
  // The title the window has before the application sets one. The newline comes from xdotool, as
  // Shell returns the output untrimmed.
  EXPECT_EQ(Shell("xdotool getwindowname " + std::to_string(window)), "Loading..\n");
  EXPECT_EQ(Shell("xdotool getwindowgeometry " + std::to_string(window) + " | grep Geometry"),
            "  Geometry: 512x768\n");
  // Fixed size, and the icon from assets/icon.png.
  const std::string hints = Shell("xprop -id " + std::to_string(window) + " WM_NORMAL_HINTS");
  // Equal minimum and maximum sizes are what tells a window manager that the window cannot be
  // resized.
  EXPECT_THAT(hints, HasSubstr("program specified minimum size: 512 by 768"));
  EXPECT_THAT(hints, HasSubstr("program specified maximum size: 512 by 768"));
  EXPECT_THAT(Shell("xprop -id " + std::to_string(window) + " _NET_WM_ICON | head -1"),
              HasSubstr("Icon (64 x 64)"));

  host.CloseWindow();
  const auto status = host.WaitExit(20s);
  // The status is checked for a time-out before it is dereferenced below. Once the program has
  // ended, its output is complete and the last line can be relied on.
  ASSERT_TRUE(status.has_value()) << host.Output();
  EXPECT_EQ(*status, 0) << host.Output();
  const auto lines = hostLines(host);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "deskhost: closing application") << host.Output();
  // The advisory lines come first, before anything of the host.
  EXPECT_THAT(host.Output(), StartsWith("Adding the VideoPlayerPlugin plugin to your project is "
                                        "risky!\nPlease read the plugin README!\n"));
}

TEST(HostStartup, IconFailuresEndStartUpWithOneLine) {
  struct Case {
    const char* name;
    Icon icon;
    std::string prefix;
  } cases[] = {
      {"missing", Icon::kMissing,
       "getting images from icon provider: failed to open assets/icon.png: open "},
      {"jpeg named icon.png", Icon::kJpeg,
       "getting images from icon provider: failed to decode image: "},
  };
  // The icon is fixed when the folder is laid out, so each case needs a HostProcess of its own.
  for (const auto& c : cases) {
    HostProcess host(c.icon);
    host.Start();
    const auto status = host.WaitExit(20s);
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(*status, 1) << c.name << "\n" << host.Output();
    const auto lines = hostLines(host);
    ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << host.Output();
    // Only the beginning is compared, because the rest of the line carries details such as the
    // path or the decoder's message.
    EXPECT_THAT(lines[0], StartsWith(c.prefix)) << c.name;
    // The system's error text belongs to the failed open; the JPEG file opens and fails only when
    // it is decoded.
    if (c.icon == Icon::kMissing) {
      EXPECT_THAT(lines[0], HasSubstr("No such file or directory"));
    }
    // The engine never started.
    EXPECT_FALSE(fs::exists(host.appdata() / "ovra")) << c.name;
  }
}

TEST(HostStartup, EngineGetsThreeArgumentsAndTheFirstWindowMetrics) {
  ParkPointer();
  HostProcess host;
  host.Start();
  auto start = host.Entries("start");
  ASSERT_EQ(start.Size(), 1u);
  const auto& argv = start[0]["argv"];
  ASSERT_TRUE(argv.IsArray());
  ASSERT_EQ(argv.Size(), 3u);
  EXPECT_STREQ(argv[0].GetString(), "");
  EXPECT_STREQ(argv[1].GetString(), "--disable-dart-asserts");
  EXPECT_STREQ(argv[2].GetString(), "--disable-observatory");
  // Comparing as paths goes element by element, so a doubled separator in the engine's string
  // would make no difference.
  EXPECT_EQ(fs::path(start[0]["assets_path"].GetString()), host.folder() / "flutter_assets");
  EXPECT_EQ(fs::path(start[0]["icu_data_path"].GetString()), host.folder() / "icudtl.dat");

  auto metrics = host.Entries("metrics");
  ASSERT_GE(metrics.Size(), 1u);
  EXPECT_EQ(metrics[0]["width"].GetUint64(), 512u);
  EXPECT_EQ(metrics[0]["height"].GetUint64(), 768u);
  // The ratio depends on the display, so only a lower bound is checked, while the size must be
  // exact.
  EXPECT_GE(metrics[0]["pixel_ratio"].GetDouble(), 1.0);

  host.CloseWindow();
  EXPECT_EQ(host.WaitExit(20s), 0) << host.Output();
}

TEST(HostStartup, EngineThatRefusesToStartEndsTheProcessAtOnce) {
  HostProcess host(Icon::kGood, Assets::kMissing);
  host.Start();
  const auto status = host.WaitExit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1) << host.Output();
  const auto lines = hostLines(host);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "deskhost: engine.Run() returned result code 2 (invalid arguments)")
      << host.Output();
  // No plugin was initialised.
  EXPECT_FALSE(fs::exists(host.appdata() / "ovra"));
}

TEST(HostStartup, WindowMovesRefreshTheMetricsOnceAfterTheBurst) {
  ParkPointer();
  HostProcess host;
  host.Start();
  const std::string window = std::to_string(host.WindowId());
  (void)host.Entries("metrics");
  std::this_thread::sleep_for(500ms);  // the first exposure refreshes as well
  // The baseline is counted after the pause, so that a refresh from the first exposure is not
  // taken for one caused by the moves.
  const size_t before = host.Entries("metrics").Size();
  // A burst of moves inside the 50 ms debounce interval.
  Shell("xdotool windowmove " + window + " 10 10 windowmove " + window + " 20 20 windowmove " +
        window + " 30 30");
  // The first call waits for the new entry. The pause then gives a second one, well past the 50 ms
  // interval, time to arrive, and the second call counts again. With 2 entries before, exactly 3
  // must be there: none would mean a lost refresh, 5 one refresh per move.
  auto metrics = host.Entries("metrics", before + 1);
  std::this_thread::sleep_for(300ms);
  metrics = host.Entries("metrics", before + 1);
  EXPECT_EQ(metrics.Size(), before + 1);
  host.CloseWindow();
  EXPECT_EQ(host.WaitExit(20s), 0) << host.Output();
}

TEST(HostStartup, PluginWhoseInitFailsStopsStartUp) {
  HostProcess host;
  // The preferences store cannot make its folder under a plain file.
  const fs::path file = host.appdata() / "plain-file";
  std::ofstream(file) << "x";
  // APPDATA now names a file, so making any folder below it fails. The file itself lies in the
  // harness's data folder and is removed with it.
  host.Start({{"APPDATA", file.string()}});
  const auto status = host.WaitExit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1) << host.Output();
  const auto lines = hostLines(host);
  ASSERT_FALSE(lines.empty());
  // The text after mkdir is left open, as it depends on the path and the system's message.
  EXPECT_THAT(
      lines.back(),
      StartsWith("failed to initialize plugin lumora::plugins::published::PreferencesPlugin: "
                 "failed to open the preferences store: mkdir "))
      << host.Output();
  // A failed start-up must not go through the ordinary close, which prints this line.
  EXPECT_THAT(host.Output(), ::testing::Not(HasSubstr("closing application")));
}

TEST(HostStartup, LaterRegistrationOfAChannelAnswersAndBothInitialise) {
  ParkPointer();
  HostProcess host;
  host.Start();
  auto reply = host.Command(
      R"({"cmd":"send","channel":"plugins.flutter.io/path_provider","codec":"standard_method",)"
      R"("method":"getApplicationSupportDirectory","args":null})");
  // Checked before the reply is read: a missing member would throw from the JSON library, whereas
  // this failure shows the program's output.
  ASSERT_TRUE(reply["ok"].GetBool()) << host.Output();
  ASSERT_TRUE(reply["reply"].HasMember("result"));
  // Only the folder of the later registration is answered, although the checks below show that the
  // earlier one initialised too.
  EXPECT_EQ(fs::path(reply["reply"]["result"].GetString()),
            host.appdata() / "com.zeph.lumora" / "lumora");
  // Both preferences registrations opened their stores while initialising.
  EXPECT_TRUE(fs::is_directory(host.appdata() / "ovra" / "lumora"));
  EXPECT_TRUE(fs::is_directory(host.appdata() / "com.zeph.lumora" / "lumora"));

  host.CloseWindow();
  EXPECT_EQ(host.WaitExit(20s), 0) << host.Output();
}

TEST(HostStartup, RouteIsPushedEachTimeTheTitleIsSetOnlyWhenTheVariableHasAValue) {
  // The number of pushes expected after two title calls: the route "/chat" must be pushed twice,
  // once for each call.
  struct Case {
    const char* route;
    size_t pushes;
  } cases[] = {{"/chat", 2}, {"", 0}};
  for (const auto& c : cases) {
    ParkPointer();
    HostProcess host;
    host.Start({{"DESKHOST_ROUTE", c.route}});
    (void)host.Command(
        R"({"cmd":"set_codec","channel":"flutter/navigation","codec":"json_method"})");
    // Sent twice to show that the push is repeated with each title and not made only once.
    for (int i = 0; i < 2; ++i) {
      auto r = host.Command(R"({"cmd":"send","channel":"flutter/platform","codec":"json_method",)"
                            R"("method":"SystemChrome.setApplicationSwitcherDescription",)"
                            R"("args":{"label":"lumora","primaryColor":0}})");
      ASSERT_TRUE(r["ok"].IsTrue()) << c.route;
    }
    (void)host.Command(
        R"({"cmd":"wait","type":"message","channel":"flutter/navigation","count":2,"timeout_ms":1500})");
    // The answer to the wait above is ignored on purpose. When no push is expected it simply runs
    // out after 1.5 seconds, which gives a wrong push time to arrive; the transcript read here
    // decides.
    auto pushes =
        host.Command(R"({"cmd":"transcript","type":"message","channel":"flutter/navigation"})");
    ASSERT_TRUE(pushes["entries"].IsArray());
    EXPECT_EQ(pushes["entries"].Size(), c.pushes) << "route '" << c.route << "'";
    // With no pushes expected the loop has nothing to check, so the count above carries that case.
    for (const auto& e : pushes["entries"].GetArray()) {
      EXPECT_STREQ(e["decoded"]["method"].GetString(), "pushRoute");
      EXPECT_STREQ(e["decoded"]["args"].GetString(), c.route);
    }
    // The label must have reached the real window as well, in place of the start-up title.
    EXPECT_EQ(Shell("xdotool getwindowname " + std::to_string(host.WindowId())), "lumora\n");
    host.CloseWindow();
    EXPECT_EQ(host.WaitExit(20s), 0) << host.Output();
  }
}

}  // namespace
}  // namespace hosttest
