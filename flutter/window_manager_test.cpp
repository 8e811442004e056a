/*
 * Checks the pointer state machine and the window metrics against a fake window, without GLFW or a
 * running engine. The tests feed callbacks to a WindowManager, while FakeWindow supplies the
 * geometry and records outgoing events in call order. Several pointer tests first move the cursor
 * to get the add event out of the way, then clear the record before the step they check.
 * ConsoleCapture collects printed lines where a test checks a notice.
 */
#include "flutter/window_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/console.h"

namespace deskhost {
namespace {

using embedder::PointerPhase;
using embedder::PointerSignalKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A window whose geometry the test sets and whose events it records.
class FakeWindow : public WindowPort {
 public:
  // Kept apart from the coordinates a test passes to CursorMoved, so an event's position tells
  // which of the two sources was used.
  double cx = 10, cy = 20;
  // One pixel per window coordinate by default, so positions come out unscaled unless a test
  // changes a width.
  int fbW = 512, fbH = 768, winW = 512, winH = 768, posX = 0, posY = 0;
  std::vector<MonitorInfo> monitors;
  std::optional<MonitorInfo> primary;
  std::vector<embedder::PointerEvent> pointer;
  std::vector<embedder::WindowMetricsEvent> metrics;
  // Counts calls to Monitors and PrimaryMonitor together, so zero proves that neither was asked.
  int monitorQueries = 0;

  void CursorPos(double* x, double* y) override { *x = cx, *y = cy; }
  void FramebufferSize(int* w, int* h) override { *w = fbW, *h = fbH; }
  void WindowSize(int* w, int* h) override { *w = winW, *h = winH; }
  void WindowPos(int* x, int* y) override { *x = posX, *y = posY; }
  std::vector<MonitorInfo> Monitors() override {
    ++monitorQueries;
    return monitors;
  }
  std::optional<MonitorInfo> PrimaryMonitor() override {
    ++monitorQueries;
    return primary;
  }
  void SendPointerEvent(const embedder::PointerEvent& e) override { pointer.push_back(e); }
  void SendWindowMetricsEvent(const embedder::WindowMetricsEvent& e) override {
    metrics.push_back(e);
  }

  std::vector<PointerPhase> phases() const {
    std::vector<PointerPhase> out;
    for (const auto& e : pointer) out.push_back(e.Phase);
    return out;
  }
  std::vector<int64_t> buttons() const {
    std::vector<int64_t> out;
    for (const auto& e : pointer) out.push_back(e.Buttons);
    return out;
  }
};

constexpr int kLeft = 0, kRight = 1, kMiddle = 2;
constexpr int kRelease = 0, kPress = 1, kRepeat = 2;

class ConsoleCapture {
 public:
  ConsoleCapture() {
    // The sink gets a view, so each line is copied into a string that can be read after the print
    // returns.
    SetConsoleSinkForTesting([this](std::string_view l) { lines.emplace_back(l); });
  }
  // The sink holds this object's address; it has to be replaced before the object goes, or a later
  // print would write into a dead vector.
  ~ConsoleCapture() { SetConsoleSinkForTesting({}); }
  std::vector<std::string> lines;
};

TEST(WindowManagerPointer, FirstMoveAddsThenHoversAtTheSamePosition) {
  FakeWindow w;
  WindowManager m(0);
  m.CursorMoved(w, 3, 4);
  ASSERT_THAT(w.phases(), ElementsAre(PointerPhase::kPointerAdd, PointerPhase::kPointerHover));
  // The add and the hover come from one callback, so both must carry the same position and an
  // empty button mask.
  for (const auto& e : w.pointer) {
    EXPECT_EQ(e.X, 3);
    EXPECT_EQ(e.Y, 4);
    EXPECT_EQ(e.SignalKind, PointerSignalKind::kPointerSignalNone);
    EXPECT_EQ(e.Buttons, 0);
    EXPECT_GT(e.Timestamp, int64_t{1'600'000'000'000'000});  // microseconds since the epoch
  }
  w.pointer.clear();
  // The pointer is known by now, so a second move sends its hover alone.
  m.CursorMoved(w, 5, 6);
  EXPECT_THAT(w.phases(), ElementsAre(PointerPhase::kPointerHover));
}

// Follows the mask through 1, 3, 1 and 0. Only the first press is a down and only the last release
// is an up; the changes between are moves, because the engine sees one pointer with several
// buttons.
TEST(WindowManagerPointer, TwoButtonsDownAndUpInNestedOrder) {
  FakeWindow w;
  WindowManager m(0);
  m.CursorMoved(w, 1, 1);
  w.pointer.clear();
  m.MouseButton(w, kLeft, kPress, 0);
  m.MouseButton(w, kRight, kPress, 0);
  m.MouseButton(w, kRight, kRelease, 0);
  m.MouseButton(w, kLeft, kRelease, 0);
  EXPECT_THAT(w.phases(), ElementsAre(PointerPhase::kPointerDown, PointerPhase::kPointerMove,
                                      PointerPhase::kPointerMove, PointerPhase::kPointerMove,
                                      PointerPhase::kPointerMove, PointerPhase::kPointerUp));
  // The release's first move still carries the released button.
  EXPECT_THAT(w.buttons(), ElementsAre(1, 3, 3, 1, 1, 0));
  // Back to hover, so the next CursorMoved is no longer reported as part of a drag.
  EXPECT_EQ(m.pointer_phase(), PointerPhase::kPointerHover);
  EXPECT_EQ(m.pointer_button(), 0);
}

TEST(WindowManagerPointer, MovesWhileAButtonIsHeldAreMoves) {
  FakeWindow w;
  WindowManager m(0);
  m.CursorMoved(w, 1, 1);
  m.MouseButton(w, kLeft, kPress, 0);
  w.pointer.clear();
  // The press left the phase at move, and CursorMoved passes that phase on together with the held
  // mask.
  m.CursorMoved(w, 2, 2);
  m.MouseButton(w, kLeft, kRepeat, 0);  // neither press nor release: nothing
  EXPECT_THAT(w.phases(), ElementsAre(PointerPhase::kPointerMove));
  EXPECT_THAT(w.buttons(), ElementsAre(1));
}

TEST(WindowManagerPointer, LeavingWithAButtonHeldSendsNothing) {
  FakeWindow w;
  WindowManager m(0);
  m.CursorMoved(w, 1, 1);
  m.MouseButton(w, kLeft, kPress, 0);
  w.pointer.clear();
  m.CursorEnter(w, false);
  EXPECT_TRUE(w.pointer.empty());
  // The pointer has to stay added here, or the next move of the drag would begin with a second
  // add.
  EXPECT_TRUE(m.pointer_currently_added());
}

TEST(WindowManagerPointer, LeavingHoversThenRemovesAndTheNextMoveAddsFirst) {
  FakeWindow w;
  WindowManager m(0);
  m.CursorEnter(w, true);
  m.CursorEnter(w, true);  // already added: nothing more
  EXPECT_THAT(w.phases(), ElementsAre(PointerPhase::kPointerAdd));
  w.pointer.clear();
  // With no button held, leaving sends a hover at the exit position and then the remove, which
  // clears the added flag.
  m.CursorEnter(w, false);
  EXPECT_THAT(w.phases(), ElementsAre(PointerPhase::kPointerHover, PointerPhase::kPointerRemove));
  EXPECT_FALSE(m.pointer_currently_added());
  w.pointer.clear();
  // No CursorEnter comes before this move, so the add must come from SendPointerEvent itself.
  m.CursorMoved(w, 7, 8);
  EXPECT_THAT(w.phases(), ElementsAre(PointerPhase::kPointerAdd, PointerPhase::kPointerHover));
}

TEST(WindowManagerPointer, WheelNotchBecomesMinusFiftyPixels) {
  FakeWindow w;
  WindowManager m(0);
  m.CursorMoved(w, 1, 1);
  w.pointer.clear();
  m.Scroll(w, 0, 1);
  m.Scroll(w, -2, 0);
  // Fatal on a wrong count, since the lines below index both elements.
  ASSERT_EQ(w.pointer.size(), 2u);
  EXPECT_EQ(w.pointer[0].Phase, PointerPhase::kPointerHover);
  EXPECT_EQ(w.pointer[0].SignalKind, PointerSignalKind::kPointerSignalScroll);
  // -50.0 times 0 is negative zero, which compares equal to 0.
  EXPECT_EQ(w.pointer[0].ScrollDeltaX, 0);
  EXPECT_EQ(w.pointer[0].ScrollDeltaY, -50);
  // Two notches the other way: -50 * -2 = 100.
  EXPECT_EQ(w.pointer[1].ScrollDeltaX, 100);
  EXPECT_EQ(w.pointer[0].X, 10);  // read from the window's cursor
  EXPECT_EQ(w.pointer[0].Y, 20);
}

TEST(WindowManagerPointer, ButtonBits) {
  struct Case {
    int button;
    int64_t bit;
  } cases[] = {{kLeft, 1}, {kRight, 2}, {kMiddle, 4}, {3, 8}, {7, 128}, {63, int64_t{1} << 63},
               {64, 0},    {-1, 0}};
  // Button 63 is the last that fits the 64-bit mask; 64 and -1 lie just outside the range on
  // either side and give 0.
  for (const auto& c : cases) EXPECT_EQ(WindowManager::ButtonBit(c.button), c.bit) << c.button;
}

TEST(WindowManagerPointer, PositionsAreInPhysicalPixels) {
  FakeWindow w;
  w.fbW = 1024, w.fbH = 1536;  // two pixels per window coordinate
  // The forced ratio of 1.5 differs from the scale of 2, so the expected (6, 8) shows that
  // positions follow the framebuffer and not the device pixel ratio.
  WindowManager m(1.5);
  m.Refresh(w);
  m.CursorMoved(w, 3, 4);
  // Calling back() on an empty vector is undefined, hence the fatal check.
  ASSERT_FALSE(w.pointer.empty());
  EXPECT_EQ(w.pointer.back().X, 6);
  EXPECT_EQ(w.pointer.back().Y, 8);
}

// ---- window metrics -------------------------------------------------------

MonitorInfo monitorAt(int x, int y, int modeW, int modeH, int mm) {
  MonitorInfo mi;
  // has_video_mode defaults to false, and ComputePixelRatio passes over such a monitor, so the
  // helper has to set it.
  mi.x = x, mi.y = y, mi.has_video_mode = true, mi.mode_width = modeW, mi.mode_height = modeH,
  mi.width_mm = mm;
  return mi;
}

// In these rows 508 mm is 20 inches. A 1920-wide mode gives 96 per inch and 96 / 160 = 0.6, raised
// to 1.0; a 3840-wide mode at two pixels per coordinate gives 2 * 192 / 160 = 2.4.
TEST(WindowManagerMetrics, PixelRatioTable) {
  struct Case {
    const char* name;
    int fbW, winW;
    std::vector<MonitorInfo> monitors;
    std::optional<MonitorInfo> primary;
    double want;
  } cases[] = {
      {"96 per inch is below 1 and limited", 512, 512, {monitorAt(0, 0, 1920, 1080, 508)}, {}, 1.0},
      {"2 pixels per coordinate on a 3840-wide 508 mm monitor",
       1024,
       512,
       {monitorAt(0, 0, 3840, 2160, 508)},
       {},
       2.4},
      {"zero millimetres", 512, 512, {monitorAt(0, 0, 1920, 1080, 0)}, {}, 1.0},
      {"no monitor at all", 512, 512, {}, {}, 1.0},
      {"window outside every monitor takes the primary",
       1024,
       512,
       {monitorAt(5000, 5000, 1920, 1080, 508)},
       monitorAt(0, 0, 3840, 2160, 508),
       2.4},
      {"first containing monitor in system order wins",
       1024,
       512,
       {monitorAt(0, 0, 3840, 2160, 508), monitorAt(0, 0, 1920, 1080, 254)},
       {},
       2.4},
      {"a monitor without a video mode is skipped",
       1024,
       512,
       {MonitorInfo{0, 0, false, 0, 0, 100}, monitorAt(0, 0, 3840, 2160, 508)},
       {},
       2.4},
  };
  for (const auto& c : cases) {
    FakeWindow w;
    w.fbW = c.fbW, w.winW = c.winW;
    w.monitors = c.monitors;
    w.primary = c.primary;
    // A new manager for each row, so no scale or notice flag carries over; 0 leaves the ratio to
    // be computed.
    WindowManager m(0);
    m.Refresh(w);
    ASSERT_EQ(w.metrics.size(), 1u) << c.name;
    // Compared with a tolerance because 25.4 has no exact binary form.
    EXPECT_NEAR(w.metrics[0].PixelRatio, c.want, 1e-9) << c.name;
    EXPECT_EQ(w.metrics[0].Width, c.fbW) << c.name;
    EXPECT_EQ(w.metrics[0].Height, 768) << c.name;
  }
}

TEST(WindowManagerMetrics, MonitorAreaIncludesBothEnds) {
  // Reference point: window position + half the framebuffer = (1920, 1080),
  // exactly the far corner of the first monitor.
  FakeWindow w;
  w.fbW = 1024, w.fbH = 768, w.winW = 512;
  // Half of the 1024 by 768 framebuffer is 512 by 384; taking that off the corner gives the window
  // position (1408, 696).
  w.posX = 1920 - 512, w.posY = 1080 - 384;
  w.monitors = {monitorAt(0, 0, 1920, 1080, 254), monitorAt(1920, 0, 3840, 2160, 508)};
  WindowManager m(0);
  m.Refresh(w);
  ASSERT_EQ(w.metrics.size(), 1u);
  EXPECT_NEAR(w.metrics[0].PixelRatio, 2 * 192.0 / 160, 1e-9);
}

TEST(WindowManagerMetrics, LowRatioNoticeIsPrintedOnceWithItsFigures) {
  ConsoleCapture console;
  FakeWindow w;
  w.monitors = {monitorAt(0, 0, 1920, 1080, 508)};
  WindowManager m(0);
  m.Refresh(w);
  // The second call computes the same 0.6, but the flag set by the first keeps it quiet. Metrics
  // still go out both times.
  m.Refresh(w);
  ASSERT_EQ(console.lines.size(), 1u);
  // JsonNumber writes the shortest text, so whole values such as 96 appear without a decimal
  // point.
  EXPECT_EQ(console.lines[0],
            "deskhost: calculated pixelRatio limited to a minimum of 1.0. metrics: "
            "{\"dpi\":96,\"monitorWidthMm\":508,\"monitorWidthSc\":1920,\"mscpi\":96,"
            "\"pixelRatio\":0.6,\"ppsc\":1,\"windowWidthPx\":512,\"windowWidthSc\":512}");
  ASSERT_EQ(w.metrics.size(), 2u);
  EXPECT_EQ(w.metrics[1].PixelRatio, 1.0);
}

TEST(WindowManagerMetrics, ForcedRatioIsSentWithoutLookingAtMonitors) {
  FakeWindow w;
  w.monitors = {monitorAt(0, 0, 3840, 2160, 508)};
  // Computed from this monitor the ratio would be 192 / 160 = 1.2, so 1.25 can only be the forced
  // value.
  WindowManager m(1.25);
  m.Refresh(w);
  ASSERT_EQ(w.metrics.size(), 1u);
  EXPECT_EQ(w.metrics[0].PixelRatio, 1.25);
  EXPECT_EQ(w.monitorQueries, 0);
}

TEST(WindowManagerMetrics, ZeroWidthWindowSendsNothingAndSaysSo) {
  ConsoleCapture console;
  FakeWindow w;
  w.winW = 0, w.fbW = 0;
  WindowManager m(0);
  m.Refresh(w);
  // An early return before the send: the engine keeps whatever metrics it had.
  EXPECT_TRUE(w.metrics.empty());
  EXPECT_THAT(console.lines, ElementsAre("deskhost: Cannot calculate pixelsPerScreenCoordinate "
                                         "for zero-width window."));
}

}  // namespace
}  // namespace deskhost
