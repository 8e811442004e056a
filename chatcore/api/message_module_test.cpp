// The message module's chatroom memory against a scripted sender: rooms
// joined by one user are re-joined after a reconnect, not after a sign-out.
#include "chatcore/api/message_module.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "chatcore/engine/testing/fake_sender.h"
#include "chatcore/engine/type_registry.h"
#include "chatcore/protocol/engine_client.h"
#include "chatcore/protocol/payload_codec.h"

namespace VeskIM {
namespace {

class ChatroomMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VeskCloud::LoadPayloadSchema());
    ctx_.sender = &sender_;
    ctx_.client = &client_;
    ctx_.types = &types_;
    ctx_.schema_loaded = [] { return VeskCloud::LoadPayloadSchema(); };
  }
  // Joins `room` and lets the server accept.
  void Join(const std::string& room) {
    int answer = -1;
    module_.joinChatroom(room, 10, false, [&](int code) { answer = code; });
    sender_.FinishLast(VeskCloud::rc::kOk, "");
    ASSERT_EQ(answer, VeskCloud::rc::kOk);
  }

  VeskCloud::testing::FakeSender sender_;
  VeskCloud::CEngineClient client_;
  VeskCloud::TypeRegistry types_;
  VeskCloud::EngineContext ctx_;
  SendRegistry registry_;
  MessageModule module_{&ctx_, &registry_};
};

TEST_F(ChatroomMemoryTest, ReconnectRejoinsTheRoomsJoined) {
  Join("r1");
  EXPECT_EQ(module_.joinedChatrooms(), std::set<std::string>{"r1"});
  const size_t before = sender_.size();
  module_.onConnected();
  EXPECT_EQ(sender_.size(), before + 1);
}

TEST_F(ChatroomMemoryTest, SignOutForgetsTheRooms) {
  Join("r1");
  Join("r2");
  module_.onSignedOut();
  EXPECT_TRUE(module_.joinedChatrooms().empty());
  const size_t before = sender_.size();
  module_.onConnected();  // the next user's connect
  EXPECT_EQ(sender_.size(), before);
}

}  // namespace
}  // namespace VeskIM
