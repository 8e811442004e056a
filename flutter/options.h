#pragma once
// The configuration of one run of the host and the options that fill it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "flutter/image.h"
#include "flutter/plugins.h"

namespace deskhost {

// Key codes of the editing shortcuts (GLFW key codes).
struct KeyboardShortcuts {
  int64_t cut = 88;         // X
  int64_t copy = 67;        // C
  int64_t paste = 86;       // V
  int64_t select_all = 65;  // A
};

// Source of the window icon: the images, or an error.
using IconProvider = std::function<Result<std::vector<Image>>()>;

struct WindowDimensions {
  int64_t width = 800;
  int64_t height = 600;
};

struct WindowLocation {
  int64_t xpos = 0;  // 0 lets the system place the window
  int64_t ypos = 0;
};

struct WindowSizeLimits {
  int64_t min_width = 0;  // 0 means no limits
  int64_t min_height = 0;
  int64_t max_width = 0;
  int64_t max_height = 0;
};

// How the main window is shown; the numbers are the option's own values.
enum class WindowMode : int64_t {
  kDefault = 0,     // a normal decorated window
  kBorderless = 1,  // no decorations
  kFullscreen = 2,  // full screen on the primary monitor, at its video mode
};

struct Config {
  std::string flutter_assets_path;  // empty: "flutter_assets" beside the executable
  std::string icu_data_path;        // empty: "icudtl.dat" beside the executable
  std::vector<std::string> vm_arguments;
  IconProvider window_icon_provider;
  WindowDimensions window_initial_dimensions;
  WindowLocation window_initial_location;
  WindowSizeLimits window_dimension_limits;
  WindowMode window_mode = WindowMode::kDefault;
  double force_pixel_ratio = 0;  // 0: computed from the monitor
  KeyboardShortcuts keyboard_layout;
  std::vector<std::shared_ptr<Plugin>> plugins;  // registration order
};

// Edits a config; options are applied strictly in list order.
using Option = std::function<void(Config&)>;

// The constructors below print their rejection on one line to standard
// output and end the process with status 1 at once.
Option WindowInitialDimensions(int64_t width, int64_t height);
Option WindowDimensionLimits(int64_t min_width, int64_t min_height, int64_t max_width,
                             int64_t max_height);
Option WindowIcon(IconProvider provider);
// The engine's command line: an empty first argument, then `args`.
Option OptionVMArguments(const std::vector<std::string>& args);
Option AddPlugin(std::shared_ptr<Plugin> plugin);

// The rejection message of the constructors above, if any (checks in order).
std::optional<std::string> CheckWindowInitialDimensions(int64_t width, int64_t height);
std::optional<std::string> CheckWindowDimensionLimits(int64_t min_width, int64_t min_height,
                                                      int64_t max_width, int64_t max_height);

}  // namespace deskhost
