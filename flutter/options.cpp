/*
 * Turns arguments into closures that edit a Config when they are applied. The window size
 * constructors check their arguments at once, so a bad value ends the process before a closure
 * exists; the Check functions return the same verdict as a value. Each closure holds its arguments
 * by value, so it can be applied to several configs.
 */
#include "flutter/options.h"

#include <cstdlib>
#include <utility>

#include "base/console.h"

namespace deskhost {
namespace {

// Kept as printed: the rejections name the limits by their former spelling.
constexpr char kMinWidthRejected[] =
    "deskhost: invalid initial value for minWidth, must be 1 or greater.";
constexpr char kMinHeightRejected[] =
    "deskhost: invalid initial value for minHeight, must be 1 or greater.";
constexpr char kMaxWidthRejected[] =
    "deskhost: invalid initial value for maxWidth, must be greater or equal to minWidth.";
constexpr char kMaxHeightRejected[] =
    "deskhost: invalid initial value for maxHeight, must be greater or equal to minHeight.";

// std::exit does not unwind the stack, so locals of the callers are not destroyed.
[[noreturn]] void reject(const std::string& message) {
  PrintLine(message);
  std::exit(1);
}

}  // namespace

std::optional<std::string> CheckWindowInitialDimensions(int64_t width, int64_t height) {
  if (width < 1) return "deskhost: invalid initial value for width, must be 1 or greater.";
  if (height < 1) return "deskhost: invalid initial value for height, must be 1 or greater.";
  return std::nullopt;
}

// The first failed test wins: (512, 768, 511, 767) breaks both maxima but reports maxWidth. Equal
// bounds pass, and a maximum at or above a minimum of 1 needs no positive test of its own.
std::optional<std::string> CheckWindowDimensionLimits(int64_t min_width, int64_t min_height,
                                                      int64_t max_width, int64_t max_height) {
  if (min_width < 1) return kMinWidthRejected;
  if (min_height < 1) {
    return kMinHeightRejected;
  }
  if (max_width < min_width) {
    return kMaxWidthRejected;
  }
  if (max_height < min_height) {
    return kMaxHeightRejected;
  }
  return std::nullopt;
}

Option WindowInitialDimensions(int64_t width, int64_t height) {
  if (auto message = CheckWindowInitialDimensions(width, height)) reject(*message);
  return [width, height](Config& c) {
    c.window_initial_dimensions.width = width;
    c.window_initial_dimensions.height = height;
  };
}

Option WindowDimensionLimits(int64_t min_width, int64_t min_height, int64_t max_width,
                             int64_t max_height) {
  if (auto message = CheckWindowDimensionLimits(min_width, min_height, max_width, max_height)) {
    reject(*message);
  }
  return [=](Config& c) {
    c.window_dimension_limits = {min_width, min_height, max_width, max_height};
  };
}

Option WindowIcon(IconProvider provider) {
  return [provider = std::move(provider)](Config& c) { c.window_icon_provider = provider; };
}

Option OptionVMArguments(const std::vector<std::string>& args) {
  std::vector<std::string> vm;
  vm.reserve(args.size() + 1);
  vm.emplace_back();  // the engine reads its command line from the second entry on
  vm.insert(vm.end(), args.begin(), args.end());
  // Assigns the whole list, so a later use replaces an earlier one: {"-a"} then {"-b"} leaves an
  // empty entry and "-b".
  return [vm = std::move(vm)](Config& c) { c.vm_arguments = vm; };
}

// Appends, so repeated uses add up. The config shares ownership of the plugin with the closure.
Option AddPlugin(std::shared_ptr<Plugin> plugin) {
  return [plugin = std::move(plugin)](Config& c) { c.plugins.push_back(plugin); };
}

}  // namespace deskhost
