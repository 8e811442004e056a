#pragma once
// Turns the main window's mouse callbacks into engine pointer events and
// tells the engine the window's pixel size and device pixel ratio.

#include <cstdint>
#include <optional>
#include <vector>

#include "flutter/embedder/flutter_engine.h"

namespace deskhost {

// One connected monitor as the windowing layer reports it.
struct MonitorInfo {
  int x = 0, y = 0;             // position in the virtual screen
  bool has_video_mode = false;  // false: no current video mode
  int mode_width = 0, mode_height = 0;
  int width_mm = 0;  // physical width
};

// What the window manager reads from the window and where it sends events.
// Implemented over GLFW and the engine binding by the run loop, and by fakes
// in tests. Every call happens on the main thread.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  virtual void CursorPos(double* x, double* y) = 0;
  virtual void FramebufferSize(int* width, int* height) = 0;
  virtual void WindowSize(int* width, int* height) = 0;
  virtual void WindowPos(int* x, int* y) = 0;
  // Connected monitors in the system's order, and the primary one.
  virtual std::vector<MonitorInfo> Monitors() = 0;
  virtual std::optional<MonitorInfo> PrimaryMonitor() = 0;
  virtual void SendPointerEvent(const embedder::PointerEvent& event) = 0;
  virtual void SendWindowMetricsEvent(const embedder::WindowMetricsEvent& event) = 0;
};

// Pointer state machine and window metrics of the main window. Every method
// runs on the main thread; the state is not locked.
class WindowManager {
 public:
  explicit WindowManager(double forced_pixel_ratio);

  void CursorEnter(WindowPort& w, bool entered);
  void CursorMoved(WindowPort& w, double x, double y);
  void MouseButton(WindowPort& w, int button, int action, int mods);
  void Scroll(WindowPort& w, double dx, double dy);
  // Sends the window metrics; also run once at start and after a move.
  void Refresh(WindowPort& w);

  // Bit of a GLFW button number in the engine's button mask.
  static int64_t ButtonBit(int button);

  embedder::PointerPhase pointer_phase() const { return pointer_phase_; }
  int64_t pointer_button() const { return pointer_button_; }
  bool pointer_currently_added() const { return pointer_currently_added_; }
  double pixels_per_screen_coordinate() const { return pixels_per_screen_coordinate_; }

 private:
  void SendPointerEvent(WindowPort& w, embedder::PointerPhase phase, double x, double y);
  void SendPointerEventButton(WindowPort& w, embedder::PointerPhase phase);
  embedder::PointerEvent MakeEvent(embedder::PointerPhase phase, double x, double y) const;
  double ComputePixelRatio(WindowPort& w, int fbWidth, int fbHeight, int winWidth);

  double forced_pixel_ratio_;
  bool once_print_pixel_ratio_limit_ = false;
  embedder::PointerPhase pointer_phase_ = embedder::PointerPhase::kPointerHover;
  int64_t pointer_button_ = 0;
  bool pointer_currently_added_ = false;
  double pixels_per_screen_coordinate_ = 1.0;
};

}  // namespace deskhost
