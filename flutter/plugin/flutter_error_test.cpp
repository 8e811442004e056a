#include "flutter/plugin/flutter_error.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace deskhost::plugin {
namespace {

// A channel error's payload survives wrapping and is told apart by type.
TEST(FlutterErrorTest, PayloadIsFoundThroughWrapping) {
  Error typed = MessageTypeError("hint").ToError().Wrap("outer");
  ASSERT_NE(typed.As<MessageTypeError>(), nullptr);
  EXPECT_EQ(typed.As<MessageTypeError>()->hint(), "hint");
  EXPECT_EQ(typed.As<FlutterError>(), nullptr);
  EXPECT_EQ(typed.Text(), "outer: invalid type provided to message codec: hint");
}

}  // namespace
}  // namespace deskhost::plugin
