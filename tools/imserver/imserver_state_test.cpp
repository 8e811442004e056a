// The JSON member reader the service applies to what clients send (a
// recall's content): whatever the text, a string member or nothing.
#include "tools/imserver/imserver_state.h"

#include <gtest/gtest.h>

#include <string>

namespace imserver {
namespace {

TEST(JsonStringMember, ReadsAStringMemberOfAnyClientText) {
  const struct {
    std::string text;
    const char* member;
  } cases[] = {
      {R"({"messageUId":"u1","n":1})", "u1"},
      {R"({"messageUId":1})", ""},
      {R"({"other":"u1"})", ""},
      {R"(["messageUId"])", ""},
      {"not json", ""},
      // Nested a million deep must not exhaust the stack.
      {R"({"x":)" + std::string(1'000'000, '['), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonStringMember(c.text, "messageUId"), c.member);
}

}  // namespace
}  // namespace imserver
