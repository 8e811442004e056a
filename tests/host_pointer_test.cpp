// Mouse input through X reaches the stand-in engine as the pointer
// protocol's events.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/host_harness.h"

namespace hosttest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

enum Phase { kUp = 1, kDown = 2, kMove = 3, kAdd = 4, kRemove = 5, kHover = 6 };

struct Pointer {
  int phase;
  double x, y;
  int64_t buttons;
  int signal;
  double dx, dy;
};

class HostPointer : public ::testing::Test {
 protected:
  void SetUp() override {
    ParkPointer();
    host_.Start();
    window_ = std::to_string(host_.WindowId());
    ASSERT_NE(window_, "0");
    // The first metrics tell how many pixels one window coordinate has.
    auto metrics = host_.Entries("metrics");
    ASSERT_GE(metrics.Size(), 1u);
  }
  void TearDown() override {
    ParkPointer();
    host_.CloseWindow();
    EXPECT_EQ(host_.WaitExit(20s), 0) << host_.Output();
  }

  void xdo(const std::string& args) { Shell("xdotool " + args + " 2>&1"); }

  // Pointer entries after the first `skip`, waiting until there are `count`.
  std::vector<Pointer> pointer(size_t skip, size_t count) {
    auto entries = host_.Entries("pointer", skip + count);
    std::vector<Pointer> out;
    for (size_t i = skip; i < entries.Size(); ++i) {
      const auto& e = entries[i];
      out.push_back({e["phase"].GetInt(), e["x"].GetDouble(), e["y"].GetDouble(),
                     e["buttons"].GetInt64(), e["signal_kind"].GetInt(),
                     e["scroll_delta_x"].GetDouble(), e["scroll_delta_y"].GetDouble()});
    }
    return out;
  }
  static std::vector<int> phases(const std::vector<Pointer>& events) {
    std::vector<int> out;
    for (const auto& e : events) out.push_back(e.phase);
    return out;
  }

  HostProcess host_;
  std::string window_;
};

TEST_F(HostPointer, FirstMoveAddsThenHoversAtThatPosition) {
  xdo("mousemove --window " + window_ + " 100 200");
  auto events = pointer(0, 2);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].phase, kAdd);
  EXPECT_EQ(events[1].phase, kHover);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].x, 100);
    EXPECT_EQ(events[i].y, 200);
    EXPECT_EQ(events[i].buttons, 0);
  }
}

TEST_F(HostPointer, TwoButtonsNestedGiveDownMovesAndUp) {
  xdo("mousemove --window " + window_ + " 50 60");
  const size_t before = pointer(0, 2).size();
  xdo("mousedown 1 mousedown 3 mouseup 3 mouseup 1");
  auto events = pointer(before, 6);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_THAT(phases(events), ElementsAre(kDown, kMove, kMove, kMove, kMove, kUp));
  std::vector<int64_t> buttons;
  for (const auto& e : events) buttons.push_back(e.buttons);
  EXPECT_THAT(buttons, ElementsAre(1, 3, 3, 1, 1, 0));
  EXPECT_EQ(events[0].x, 50);
  EXPECT_EQ(events[0].y, 60);
}

TEST_F(HostPointer, WheelNotchUpScrollsMinusFifty) {
  xdo("mousemove --window " + window_ + " 30 40");
  const size_t before = pointer(0, 2).size();
  xdo("click 4");
  auto events = pointer(before, 1);
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].signal, 1);
  EXPECT_EQ(events[0].phase, kHover);
  EXPECT_EQ(events[0].dx, 0);
  EXPECT_EQ(events[0].dy, -50);
}

TEST_F(HostPointer, LeavingWithAButtonHeldKeepsThePointer) {
  xdo("mousemove --window " + window_ + " 10 10");
  const size_t before = pointer(0, 2).size();
  xdo("mousedown 1");
  xdo("mousemove 1000 900");  // outside the 512 x 768 window at the origin
  xdo("mouseup 1");
  std::this_thread::sleep_for(300ms);  // let anything late arrive as well
  auto events = pointer(before, 2);
  // The drag goes on outside the window: down, moves, up, and no remove
  // while the button is held. Releasing outside ends the grab, and only
  // then does the pointer leave (hover, remove).
  std::vector<int> drag;
  for (const auto& e : events) {
    drag.push_back(e.phase);
    if (e.phase == kUp) break;
  }
  ASSERT_GE(drag.size(), 3u) << ::testing::PrintToString(phases(events));
  EXPECT_EQ(drag.front(), kDown);
  EXPECT_EQ(drag.back(), kUp) << ::testing::PrintToString(phases(events));
  for (size_t i = 1; i + 1 < drag.size(); ++i) EXPECT_EQ(drag[i], kMove) << i;
  EXPECT_GT(events[1].x, 512);  // moved outside with the button held
  const auto all = phases(events);
  EXPECT_THAT(std::vector<int>(all.begin() + drag.size(), all.end()),
              ::testing::AnyOf(ElementsAre(), ElementsAre(kHover, kRemove)));

  // Leaving without a button: hover, then remove.
  const size_t dragged = before + events.size();
  xdo("mousemove --window " + window_ + " 20 20");
  std::this_thread::sleep_for(200ms);
  ParkPointer();
  std::this_thread::sleep_for(300ms);
  auto after = pointer(dragged, 3);
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[after.size() - 2].phase, kHover);
  EXPECT_EQ(after.back().phase, kRemove);
}

}  // namespace
}  // namespace hosttest
