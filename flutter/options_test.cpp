/*
 * Tests the window checks as plain functions and the exits in child processes, then builds
 * Application objects and reads the resulting Config. The application tests pass their own
 * Builtins, so the plugin lists hold just what a test put there. names() turns such a list into
 * strings, which makes the registration order comparable.
 */
#include "flutter/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flutter/application.h"

namespace deskhost {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// The row {-5, 0} breaks both rules and expects the width message, which pins the order of the
// checks.
TEST(Options, InitialDimensionRejections) {
  struct Case {
    int64_t w, h;
    std::optional<std::string> want;
  } cases[] = {
      {512, 768, std::nullopt},
      {1, 1, std::nullopt},
      {0, 768, "deskhost: invalid initial value for width, must be 1 or greater."},
      {-5, 0, "deskhost: invalid initial value for width, must be 1 or greater."},
      {512, 0, "deskhost: invalid initial value for height, must be 1 or greater."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckWindowInitialDimensions(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
}

// The row of four zeros equals the default limits in Config, where 0 means no limits; given as
// explicit arguments, the same zeros are refused.
TEST(Options, DimensionLimitRejectionsInCheckOrder) {
  struct Case {
    int64_t minW, minH, maxW, maxH;
    std::optional<std::string> want;
  } cases[] = {
      {512, 768, 512, 768, std::nullopt},  // maximum equal to minimum
      {1, 1, 4000, 4000, std::nullopt},
      {0, 0, 0, 0, "deskhost: invalid initial value for minWidth, must be 1 or greater."},
      {512, 0, 0, 0, "deskhost: invalid initial value for minHeight, must be 1 or greater."},
      {512, 768, 511, 768,
       "deskhost: invalid initial value for maxWidth, must be greater or equal to minWidth."},
      {512, 768, 511, 767,
       "deskhost: invalid initial value for maxWidth, must be greater or equal to minWidth."},
      {512, 768, 512, 767,
       "deskhost: invalid initial value for maxHeight, must be greater or equal to minHeight."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckWindowDimensionLimits(c.minW, c.minH, c.maxW, c.maxH), c.want)
        << c.minW << " " << c.minH << " " << c.maxW << " " << c.maxH;
  }
}

TEST(OptionsDeathTest, RejectedArgumentsEndTheProcessWithStatusOne) {
  // The threadsafe style starts the test binary anew for each child instead of continuing from a
  // fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches any standard error text; the rejection goes to standard output and
  // is not compared here.
  EXPECT_EXIT((void)WindowDimensionLimits(512, 768, 511, 768), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT((void)WindowInitialDimensions(0, 768), ::testing::ExitedWithCode(1), "");
}

class NamedPlugin : public Plugin {
 public:
  explicit NamedPlugin(std::string n) : name(std::move(n)) {}
  Status InitPlugin(plugin::BinaryMessenger&) override { return Ok(); }
  std::string name;
};

// The static_cast is unchecked, so each plugin in the config must be a NamedPlugin; another type
// would be undefined behaviour.
std::vector<std::string> names(const Config& c) {
  std::vector<std::string> out;
  for (const auto& p : c.plugins) out.push_back(static_cast<NamedPlugin&>(*p).name);
  return out;
}

TEST(Options, DefaultsOfAFreshApplication) {
  Builtins none;
  Application app({}, none);
  const Config& c = app.config();
  EXPECT_EQ(c.window_initial_dimensions.width, 800);
  EXPECT_EQ(c.window_initial_dimensions.height, 600);
  EXPECT_EQ(c.window_dimension_limits.min_width, 0);
  EXPECT_EQ(c.window_mode, WindowMode::kDefault);
  EXPECT_EQ(c.force_pixel_ratio, 0);
  EXPECT_EQ(c.keyboard_layout.cut, 88);
  EXPECT_EQ(c.keyboard_layout.copy, 67);
  EXPECT_EQ(c.keyboard_layout.paste, 86);
  EXPECT_EQ(c.keyboard_layout.select_all, 65);
  EXPECT_TRUE(c.vm_arguments.empty());
  EXPECT_FALSE(c.window_icon_provider);
  EXPECT_TRUE(c.plugins.empty());
}

// The size is given twice, 100x200 and then 512x768, and the later one remains. Plugins a and b
// keep their list order around the other options, and the built-ins follow them.
TEST(Options, AppliedInOrderScalarsOverwriteAndPluginsAccumulateBeforeTheBuiltIns) {
  Builtins builtins;
  builtins.plugins = {std::make_shared<NamedPlugin>("navigation"),
                      std::make_shared<NamedPlugin>("platform")};
  Application app(
      {
          WindowInitialDimensions(100, 200),
          AddPlugin(std::make_shared<NamedPlugin>("a")),
          WindowInitialDimensions(512, 768),
          WindowDimensionLimits(512, 768, 512, 768),
          AddPlugin(std::make_shared<NamedPlugin>("b")),
          OptionVMArguments({"--disable-dart-asserts", "--disable-observatory"}),
      },
      builtins);
  const Config& c = app.config();
  EXPECT_EQ(c.window_initial_dimensions.width, 512);
  EXPECT_EQ(c.window_initial_dimensions.height, 768);
  EXPECT_EQ(c.window_dimension_limits.max_height, 768);
  EXPECT_THAT(names(c), ElementsAre("a", "b", "navigation", "platform"));
  EXPECT_THAT(c.vm_arguments, ElementsAre("", "--disable-dart-asserts", "--disable-observatory"));
}

// Even an empty list yields one entry, unlike a config without this option, whose list is empty.
TEST(Options, VmArgumentsAlwaysStartWithAnEmptyOne) {
  Builtins none;
  Application app({OptionVMArguments({})}, none);
  EXPECT_THAT(app.config().vm_arguments, ElementsAre(""));
}

// The expected name includes the enclosing namespaces, so moving NamedPlugin changes it.
TEST(Options, PluginTypeNameIsTheDynamicTypeName) {
  NamedPlugin p("x");
  EXPECT_EQ(p.TypeName(), "deskhost::(anonymous namespace)::NamedPlugin");
}

}  // namespace
}  // namespace deskhost
