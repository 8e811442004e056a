// The records must keep the sizes the host writes into struct_size; a
// change of any field type or order shows up here at compile time.
#include "flutter_engine_api.h"

#include <cstddef>

#include <gtest/gtest.h>

static_assert(sizeof(void*) == 8, "records are laid out for 64-bit");
static_assert(sizeof(FlutterProjectArgs) == 192);
static_assert(sizeof(FlutterOpenGLRendererConfig) == 80);
static_assert(sizeof(FlutterCustomTaskRunners) == 16);
static_assert(sizeof(FlutterTaskRunnerDescription) == 32);
static_assert(sizeof(FlutterPlatformMessage) == 40);
static_assert(sizeof(FlutterPointerEvent) == 80);
static_assert(sizeof(FlutterWindowMetricsEvent) == 32);

// Field positions the host relies on when it fills records by name.
static_assert(offsetof(FlutterOpenGLRendererConfig, make_resource_current) == 40);
static_assert(offsetof(FlutterOpenGLRendererConfig, gl_proc_resolver) == 64);
static_assert(offsetof(FlutterOpenGLRendererConfig, gl_external_texture_frame_callback) == 72);
static_assert(offsetof(FlutterPointerEvent, buttons) == 72);
static_assert(offsetof(FlutterProjectArgs, custom_task_runners) == 168);

extern "C" size_t RecordsCheckProjectArgsSizeFromC(void);

TEST(RecordsTest, CAndCppAgreeOnTheLayout) {
  EXPECT_EQ(sizeof(FlutterProjectArgs), RecordsCheckProjectArgsSizeFromC());
}

TEST(RecordsTest, EnumValuesMatchTheWire) {
  EXPECT_EQ(0, kSuccess);
  EXPECT_EQ(1, kInvalidLibraryVersion);
  EXPECT_EQ(2, kInvalidArguments);
  EXPECT_EQ(3, kInternalInconsistency);
  const int phases[] = {kCancel, kUp, kDown, kMove, kAdd, kRemove, kHover};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(i, phases[i]);
  EXPECT_EQ(1, kFlutterPointerDeviceKindMouse);
  EXPECT_EQ(1, kFlutterPointerSignalKindScroll);
  EXPECT_EQ(4, kFlutterPointerButtonMouseMiddle);
  EXPECT_EQ(sizeof(int32_t), sizeof(FlutterPointerPhase));
}
