#include "flutter/options.h"

#include <cstdlib>
#include <utility>

#include "base/console.h"

namespace deskhost {
namespace {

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

std::optional<std::string> CheckWindowDimensionLimits(int64_t minWidth, int64_t minHeight,
                                                      int64_t maxWidth, int64_t maxHeight) {
  if (minWidth < 1) return "deskhost: invalid initial value for minWidth, must be 1 or greater.";
  if (minHeight < 1) {
    return "deskhost: invalid initial value for minHeight, must be 1 or greater.";
  }
  if (maxWidth < minWidth) {
    return "deskhost: invalid initial value for maxWidth, must be greater or equal to minWidth.";
  }
  if (maxHeight < minHeight) {
    return "deskhost: invalid initial value for maxHeight, must be greater or equal to "
           "minHeight.";
  }
  return std::nullopt;
}

Option WindowInitialDimensions(int64_t width, int64_t height) {
  if (auto message = CheckWindowInitialDimensions(width, height)) reject(*message);
  return [width, height](config& c) {
    c.windowInitialDimensions.width = width;
    c.windowInitialDimensions.height = height;
  };
}

Option WindowDimensionLimits(int64_t minWidth, int64_t minHeight, int64_t maxWidth,
                             int64_t maxHeight) {
  if (auto message = CheckWindowDimensionLimits(minWidth, minHeight, maxWidth, maxHeight)) {
    reject(*message);
  }
  return [=](config& c) { c.windowDimensionLimits = {minWidth, minHeight, maxWidth, maxHeight}; };
}

Option WindowIcon(IconProvider provider) {
  return [provider = std::move(provider)](config& c) { c.windowIconProvider = provider; };
}

Option OptionVMArguments(const std::vector<std::string>& args) {
  std::vector<std::string> vm;
  vm.reserve(args.size() + 1);
  vm.emplace_back();  // the engine reads its command line from the second entry on
  vm.insert(vm.end(), args.begin(), args.end());
  return [vm = std::move(vm)](config& c) { c.vmArguments = vm; };
}

Option AddPlugin(std::shared_ptr<Plugin> plugin) {
  return [plugin = std::move(plugin)](config& c) { c.plugins.push_back(plugin); };
}

}  // namespace deskhost
