/*
 * Turns window mouse callbacks into engine pointer events and works out the window's pixel ratio.
 * The pointer callbacks share a small state machine: the held-button mask, the phase of the next
 * move, and whether the engine knows the pointer. Refresh sets the scale from window coordinates
 * to framebuffer pixels, which MakeEvent applies to positions, so it has to run before pointer
 * events on a high-density screen.
 */
#include "flutter/window_manager.h"

#include <charconv>
#include <chrono>
#include <string>

#include "base/console.h"

namespace deskhost {
namespace {

using embedder::PointerPhase;

constexpr double kScrollModifier = -50.0;  // pixels per wheel notch
constexpr double kDpPerInch = 160.0;
constexpr double kMmPerInch = 25.4;

// Kept as printed: it names the scale by its former spelling.
constexpr char kZeroWidthWindow[] =
    "deskhost: Cannot calculate pixelsPerScreenCoordinate for zero-width window.";

// The values of GLFW_RELEASE and GLFW_PRESS; MouseButton sends nothing for another action.
constexpr int kGlfwRelease = 0;
constexpr int kGlfwPress = 1;

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Shortest text that reads back as the same double, never in exponent form.
std::string JsonNumber(double v) {
  // DBL_MAX takes 309 digits in fixed form and the smallest doubles somewhat more than 320
  // characters, so 400 holds any finite value and the error code is not checked.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

WindowManager::WindowManager(double forced_pixel_ratio) : forced_pixel_ratio_(forced_pixel_ratio) {}

int64_t WindowManager::ButtonBit(int button) {
  // A shift by a negative count or by 64 and more is undefined in C++, so such buttons get an
  // empty mask.
  if (button < 0 || button >= 64) return 0;
  return int64_t{1} << button;  // left 1, right 2, middle 4, then on upwards
}

// Reads the mask and the scale as they stand now, so a caller picks what the event reports by
// changing pointer_button_ before or after the call.
embedder::PointerEvent WindowManager::MakeEvent(PointerPhase phase, double x, double y) const {
  embedder::PointerEvent e{};
  e.Phase = phase;
  e.Timestamp = NowMicros();
  e.X = x * pixels_per_screen_coordinate_;
  e.Y = y * pixels_per_screen_coordinate_;
  e.SignalKind = embedder::PointerSignalKind::kPointerSignalNone;
  e.ScrollDeltaX = 0;
  e.ScrollDeltaY = 0;
  e.Buttons = pointer_button_;
  return e;
}

void WindowManager::SendPointerEvent(WindowPort& w, PointerPhase phase, double x, double y) {
  // The engine must know the pointer before it moves, and forget it on leave.
  if (!pointer_currently_added_ && phase != PointerPhase::kPointerAdd) {
    // Recurses one level at most, since the nested call has phase kPointerAdd. A first move to (3,
    // 4) sends an add and then the hover, both at (3, 4).
    SendPointerEvent(w, PointerPhase::kPointerAdd, x, y);
  }
  if (pointer_currently_added_ && phase == PointerPhase::kPointerAdd) return;
  if (phase == PointerPhase::kPointerRemove) {
    w.SendPointerEvent(MakeEvent(PointerPhase::kPointerHover, x, y));
  }
  w.SendPointerEvent(MakeEvent(phase, x, y));
  if (phase == PointerPhase::kPointerAdd) pointer_currently_added_ = true;
  if (phase == PointerPhase::kPointerRemove) pointer_currently_added_ = false;
}

void WindowManager::SendPointerEventButton(WindowPort& w, PointerPhase phase) {
  double x = 0, y = 0;
  w.CursorPos(&x, &y);
  w.SendPointerEvent(MakeEvent(phase, x, y));
}

void WindowManager::CursorEnter(WindowPort& w, bool entered) {
  double x = 0, y = 0;
  if (entered) {
    w.CursorPos(&x, &y);
    SendPointerEvent(w, PointerPhase::kPointerAdd, x, y);
    if (pointer_button_ == 0) pointer_phase_ = PointerPhase::kPointerHover;
    return;
  }
  // With a button held the drag goes on outside the window.
  if (pointer_button_ != 0) return;
  w.CursorPos(&x, &y);
  SendPointerEvent(w, PointerPhase::kPointerRemove, x, y);
}

void WindowManager::CursorMoved(WindowPort& w, double x, double y) {
  SendPointerEvent(w, pointer_phase_, x, y);
}

void WindowManager::MouseButton(WindowPort& w, int button, int action, int /*mods*/) {
  const int64_t bit = ButtonBit(button);
  if (action == kGlfwPress) {
    pointer_button_ |= bit;
    // The mask equals the new bit only for the first button down: left gives 1 == 1 and a down,
    // right on top of it gives 3 != 2 and a move.
    SendPointerEventButton(
        w, pointer_button_ == bit ? PointerPhase::kPointerDown : PointerPhase::kPointerMove);
    pointer_phase_ = PointerPhase::kPointerMove;
  } else if (action == kGlfwRelease) {
    SendPointerEventButton(w, PointerPhase::kPointerMove);
    // Changed between the two events, so the first still shows the button held and the second, up
    // or move, shows it gone.
    pointer_button_ ^= bit;
    if (pointer_button_ == 0) {
      SendPointerEventButton(w, PointerPhase::kPointerUp);
      pointer_phase_ = PointerPhase::kPointerHover;
    } else {
      SendPointerEventButton(w, PointerPhase::kPointerMove);
    }
  }
}

void WindowManager::Scroll(WindowPort& w, double dx, double dy) {
  double x = 0, y = 0;
  w.CursorPos(&x, &y);
  embedder::PointerEvent e = MakeEvent(pointer_phase_, x, y);
  e.SignalKind = embedder::PointerSignalKind::kPointerSignalScroll;
  e.ScrollDeltaX = kScrollModifier * dx;
  e.ScrollDeltaY = kScrollModifier * dy;
  w.SendPointerEvent(e);
}

double WindowManager::ComputePixelRatio(WindowPort& w, int fbWidth, int fbHeight, int winWidth) {
  int wx = 0, wy = 0;
  w.WindowPos(&wx, &wy);
  const int refX = wx + fbWidth / 2;
  const int refY = wy + fbHeight / 2;

  std::optional<MonitorInfo> monitor;
  for (const MonitorInfo& m : w.Monitors()) {
    if (!m.has_video_mode) continue;
    if (refX >= m.x && refX <= m.x + m.mode_width && refY >= m.y && refY <= m.y + m.mode_height) {
      monitor = m;
      break;
    }
  }
  if (!monitor) monitor = w.PrimaryMonitor();
  // Guards the division below; an unknown physical width gives 1.0 without the notice.
  if (!monitor || !monitor->has_video_mode || monitor->width_mm == 0) return 1.0;

  // On a 3840-wide, 508 mm monitor this is 3840 / 20 = 192 coordinates per inch; at two pixels per
  // coordinate dpi is 384 and the ratio 384 / 160 = 2.4.
  const double mscpi = monitor->mode_width / (monitor->width_mm / kMmPerInch);
  const double dpi = pixels_per_screen_coordinate_ * mscpi;
  const double ratio = dpi / kDpPerInch;
  if (ratio >= 1.0) return ratio;

  if (!once_print_pixel_ratio_limit_) {
    once_print_pixel_ratio_limit_ = true;
    std::string metrics =
        "{\"dpi\":" + JsonNumber(dpi) + ",\"monitorWidthMm\":" + std::to_string(monitor->width_mm) +
        ",\"monitorWidthSc\":" + std::to_string(monitor->mode_width) +
        ",\"mscpi\":" + JsonNumber(mscpi) + ",\"pixelRatio\":" + JsonNumber(ratio) +
        ",\"ppsc\":" + JsonNumber(pixels_per_screen_coordinate_) +
        ",\"windowWidthPx\":" + std::to_string(fbWidth) +
        ",\"windowWidthSc\":" + std::to_string(winWidth) + "}";
    PrintLine("deskhost: calculated pixelRatio limited to a minimum of 1.0. metrics: " + metrics);
  }
  return 1.0;
}

void WindowManager::Refresh(WindowPort& w) {
  int fbWidth = 0, fbHeight = 0, winWidth = 0, winHeight = 0;
  w.FramebufferSize(&fbWidth, &fbHeight);
  w.WindowSize(&winWidth, &winHeight);
  // Returning here avoids a division by zero and keeps the previous scale for pointer positions.
  if (winWidth == 0) {
    PrintLine(kZeroWidthWindow);
    return;
  }
  pixels_per_screen_coordinate_ = static_cast<double>(fbWidth) / winWidth;

  // Zero means no forced ratio. The scale above is computed either way, because pointer positions
  // depend on it.
  const double ratio = forced_pixel_ratio_ != 0 ? forced_pixel_ratio_
                                                : ComputePixelRatio(w, fbWidth, fbHeight, winWidth);
  embedder::WindowMetricsEvent m{};
  m.Width = fbWidth;
  m.Height = fbHeight;
  m.PixelRatio = ratio;
  w.SendWindowMetricsEvent(m);
}

}  // namespace deskhost
