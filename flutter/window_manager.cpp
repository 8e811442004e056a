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

constexpr int kGlfwRelease = 0;
constexpr int kGlfwPress = 1;

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Shortest text that reads back as the same double, never in exponent form.
std::string jsonNumber(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

windowManager::windowManager(double forcedPixelRatio) : forcedPixelRatio_(forcedPixelRatio) {}

int64_t windowManager::ButtonBit(int button) {
  if (button < 0 || button >= 64) return 0;
  return int64_t{1} << button;  // left 1, right 2, middle 4, then on upwards
}

embedder::PointerEvent windowManager::makeEvent(PointerPhase phase, double x, double y) const {
  embedder::PointerEvent e{};
  e.Phase = phase;
  e.Timestamp = nowMicros();
  e.X = x * pixelsPerScreenCoordinate_;
  e.Y = y * pixelsPerScreenCoordinate_;
  e.SignalKind = embedder::PointerSignalKind::kPointerSignalNone;
  e.ScrollDeltaX = 0;
  e.ScrollDeltaY = 0;
  e.Buttons = pointerButton_;
  return e;
}

void windowManager::sendPointerEvent(WindowPort& w, PointerPhase phase, double x, double y) {
  // The engine must know the pointer before it moves, and forget it on leave.
  if (!pointerCurrentlyAdded_ && phase != PointerPhase::kPointerAdd) {
    sendPointerEvent(w, PointerPhase::kPointerAdd, x, y);
  }
  if (pointerCurrentlyAdded_ && phase == PointerPhase::kPointerAdd) return;
  if (phase == PointerPhase::kPointerRemove) {
    w.SendPointerEvent(makeEvent(PointerPhase::kPointerHover, x, y));
  }
  w.SendPointerEvent(makeEvent(phase, x, y));
  if (phase == PointerPhase::kPointerAdd) pointerCurrentlyAdded_ = true;
  if (phase == PointerPhase::kPointerRemove) pointerCurrentlyAdded_ = false;
}

void windowManager::sendPointerEventButton(WindowPort& w, PointerPhase phase) {
  double x = 0, y = 0;
  w.CursorPos(&x, &y);
  w.SendPointerEvent(makeEvent(phase, x, y));
}

void windowManager::CursorEnter(WindowPort& w, bool entered) {
  double x = 0, y = 0;
  if (entered) {
    w.CursorPos(&x, &y);
    sendPointerEvent(w, PointerPhase::kPointerAdd, x, y);
    if (pointerButton_ == 0) pointerPhase_ = PointerPhase::kPointerHover;
    return;
  }
  // With a button held the drag goes on outside the window.
  if (pointerButton_ != 0) return;
  w.CursorPos(&x, &y);
  sendPointerEvent(w, PointerPhase::kPointerRemove, x, y);
}

void windowManager::CursorMoved(WindowPort& w, double x, double y) {
  sendPointerEvent(w, pointerPhase_, x, y);
}

void windowManager::MouseButton(WindowPort& w, int button, int action, int /*mods*/) {
  const int64_t bit = ButtonBit(button);
  if (action == kGlfwPress) {
    pointerButton_ |= bit;
    sendPointerEventButton(
        w, pointerButton_ == bit ? PointerPhase::kPointerDown : PointerPhase::kPointerMove);
    pointerPhase_ = PointerPhase::kPointerMove;
  } else if (action == kGlfwRelease) {
    sendPointerEventButton(w, PointerPhase::kPointerMove);
    pointerButton_ ^= bit;
    if (pointerButton_ == 0) {
      sendPointerEventButton(w, PointerPhase::kPointerUp);
      pointerPhase_ = PointerPhase::kPointerHover;
    } else {
      sendPointerEventButton(w, PointerPhase::kPointerMove);
    }
  }
}

void windowManager::Scroll(WindowPort& w, double dx, double dy) {
  double x = 0, y = 0;
  w.CursorPos(&x, &y);
  embedder::PointerEvent e = makeEvent(pointerPhase_, x, y);
  e.SignalKind = embedder::PointerSignalKind::kPointerSignalScroll;
  e.ScrollDeltaX = kScrollModifier * dx;
  e.ScrollDeltaY = kScrollModifier * dy;
  w.SendPointerEvent(e);
}

double windowManager::computePixelRatio(WindowPort& w, int fbWidth, int fbHeight, int winWidth) {
  int wx = 0, wy = 0;
  w.WindowPos(&wx, &wy);
  const int refX = wx + fbWidth / 2;
  const int refY = wy + fbHeight / 2;

  std::optional<MonitorInfo> monitor;
  for (const MonitorInfo& m : w.Monitors()) {
    if (!m.hasVideoMode) continue;
    if (refX >= m.x && refX <= m.x + m.modeWidth && refY >= m.y && refY <= m.y + m.modeHeight) {
      monitor = m;
      break;
    }
  }
  if (!monitor) monitor = w.PrimaryMonitor();
  if (!monitor || !monitor->hasVideoMode || monitor->widthMm == 0) return 1.0;

  const double mscpi = monitor->modeWidth / (monitor->widthMm / kMmPerInch);
  const double dpi = pixelsPerScreenCoordinate_ * mscpi;
  const double ratio = dpi / kDpPerInch;
  if (ratio >= 1.0) return ratio;

  if (!oncePrintPixelRatioLimit_) {
    oncePrintPixelRatioLimit_ = true;
    std::string metrics =
        "{\"dpi\":" + jsonNumber(dpi) + ",\"monitorWidthMm\":" + std::to_string(monitor->widthMm) +
        ",\"monitorWidthSc\":" + std::to_string(monitor->modeWidth) +
        ",\"mscpi\":" + jsonNumber(mscpi) + ",\"pixelRatio\":" + jsonNumber(ratio) +
        ",\"ppsc\":" + jsonNumber(pixelsPerScreenCoordinate_) +
        ",\"windowWidthPx\":" + std::to_string(fbWidth) +
        ",\"windowWidthSc\":" + std::to_string(winWidth) + "}";
    PrintLine("deskhost: calculated pixelRatio limited to a minimum of 1.0. metrics: " + metrics);
  }
  return 1.0;
}

void windowManager::Refresh(WindowPort& w) {
  int fbWidth = 0, fbHeight = 0, winWidth = 0, winHeight = 0;
  w.FramebufferSize(&fbWidth, &fbHeight);
  w.WindowSize(&winWidth, &winHeight);
  if (winWidth == 0) {
    PrintLine("deskhost: Cannot calculate pixelsPerScreenCoordinate for zero-width window.");
    return;
  }
  pixelsPerScreenCoordinate_ = static_cast<double>(fbWidth) / winWidth;

  const double ratio = forcedPixelRatio_ != 0 ? forcedPixelRatio_
                                              : computePixelRatio(w, fbWidth, fbHeight, winWidth);
  embedder::WindowMetricsEvent m{};
  m.Width = fbWidth;
  m.Height = fbHeight;
  m.PixelRatio = ratio;
  w.SendWindowMetricsEvent(m);
}

}  // namespace deskhost
