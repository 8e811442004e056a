// The binding against the stand-in engine library, linked as the program
// links it.
#include <gtest/gtest.h>

#include <filesystem>

#include "flutter/embedder/flutter_engine.h"

namespace deskhost::embedder {
namespace {

TEST(FlutterEngineStandin, MissingAssetsFolderGivesInvalidArguments) {
  FlutterEngine engine;
  EngineCell cell{&engine};
  engine.AssetsPath = (std::filesystem::temp_directory_path() / "deskhost-no-such-assets").string();
  engine.IcuDataPath = "/nonexistent/icudtl.dat";
  EXPECT_EQ(engine.Run(&cell, {"", "--disable-dart-asserts", "--disable-observatory"}),
            kResultInvalidArguments);
  EXPECT_EQ(engine.Engine(), nullptr);
}

TEST(FlutterEngineStandin, ClockIsMonotonic) {
  const uint64_t a = FlutterEngine::CurrentTime();
  const uint64_t b = FlutterEngine::CurrentTime();
  EXPECT_GT(a, 0u);
  EXPECT_GE(b, a);
}

}  // namespace
}  // namespace deskhost::embedder
