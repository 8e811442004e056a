// The engine stand-in draws the played application's state into the real
// lumora window through the host's OpenGL callbacks; read back from the X
// server as a screenshot would.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "tests/host_harness.h"

namespace hosttest {
namespace {

using namespace std::chrono_literals;

// The window's picture, as a screenshot file.
std::string screenshot(unsigned long window) {
  const std::string file = "/tmp/host_screen_" + std::to_string(::getpid()) + ".png";
  Shell("import -window " + std::to_string(window) + " " + file);
  return file;
}

// Pixels of one column of `png` (x, from y0, n rows) with the colour "#RRGGBB".
int countInColumn(const std::string& png, int x, int y0, int n, const std::string& hex) {
  const std::string out =
      Shell("convert " + png + " -crop 1x" + std::to_string(n) + "+" + std::to_string(x) + "+" +
            std::to_string(y0) + " txt:- 2>/dev/null | grep -ci '" + hex + "'");
  return out.empty() ? 0 : std::stoi(out);
}

TEST(HostScreen, VoiceSpeakersVolumeBarsAndHeaderAreOnScreen) {
  ParkPointer();
  HostProcess host;
  host.Start();
  const unsigned long window = host.WindowId();
  ASSERT_NE(window, 0u);
  // Plain colour until the application has a screen to show.
  EXPECT_EQ(countInColumn(screenshot(window), 5, 5, 1, "#1E3A5F"), 0);
  auto answer = host.Command(
      R"({"cmd":"ui","set":{"user":"ann","status":"connected",)"
      R"("voice":{"room":"lobby","speakers":[{"name":"bob","volume":255},{"name":"cy","volume":0}]}}})");
  ASSERT_TRUE(answer["ok"].IsTrue()) << Compact(answer);
  // Wait for a presented frame that drew the screen.
  bool drawn = false;
  for (int i = 0; i < 100 && !drawn; ++i) {
    auto frames = host.Command(R"({"cmd":"transcript","type":"frame"})");
    for (const auto& f : frames["entries"].GetArray())
      drawn = drawn || (f.HasMember("ui") && f["ui"].IsTrue() && f["presented"].IsTrue());
    if (!drawn) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(drawn);

  // The header band, and one full bar (the silent speaker's stays empty):
  // the bar is 14 rows high, at both ends of its track.
  const std::string shot = screenshot(window);
  EXPECT_EQ(countInColumn(shot, 5, 5, 1, "#1E3A5F"), 1);
  EXPECT_EQ(countInColumn(shot, 205, 56, 300, "#2EB86A"), 14);
  EXPECT_EQ(countInColumn(shot, 475, 56, 300, "#2EB86A"), 14);
  std::remove(shot.c_str());
  host.CloseWindow();
  EXPECT_EQ(host.WaitExit(20s), 0) << host.Output();
}

}  // namespace
}  // namespace hosttest
