/*
 * Checks the channel against an in-memory messenger, where Deliver plays the application's
 * incoming message and sent() and the app replier cover the outgoing side. The fixture's string
 * codec keeps payloads as plain text bytes, so non-string values and invalid UTF-8 serve as the
 * failing inputs. The last test repeats the round trip with the standard codec and a map.
 */
#include "flutter/plugin/basic_message_channel.h"

#include <gtest/gtest.h>

#include "flutter/plugin/standard_codec.h"
#include "flutter/plugin/string_codec.h"
#include "flutter/plugin/testing/in_memory_messenger.h"

namespace deskhost::plugin {
namespace {

using deskhost::testing::InMemoryMessenger;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

class BasicMessageChannelTest : public ::testing::Test {
 protected:
  // Must stay above channel_, whose initializer registers with it; members are built in
  // declaration order.
  InMemoryMessenger messenger_;
  BasicMessageChannel channel_{messenger_, "flutter/lifecycle", StringCodec::Shared()};
};

TEST_F(BasicMessageChannelTest, WithoutHandlerThereIsNoReplyAtAll) {
  // 0xff never occurs in valid UTF-8, so an OK status shows that the codec was skipped.
  auto d = messenger_.Deliver("flutter/lifecycle", Bytes{0xff});  // not even decoded
  EXPECT_TRUE(d.status.ok());
  // The wait must succeed although the sender was dropped unsent; the missing bytes are what show
  // that no reply was made.
  ASSERT_TRUE(d.reply->Wait());
  EXPECT_FALSE(d.reply->bytes().has_value());
}

TEST_F(BasicMessageChannelTest, HandlerReplyIsEncoded) {
  channel_.SetMessageHandler(
      [](const CodecValue& m) -> Result<CodecValue> { return "got " + m.Get<std::string>(); });
  auto d = messenger_.Deliver("flutter/lifecycle", B("hi"));
  ASSERT_TRUE(d.status.ok());
  // A zero timeout requires the reply to be there already, since the channel answers before
  // Deliver returns.
  ASSERT_TRUE(d.reply->Wait(std::chrono::milliseconds(0)));
  EXPECT_EQ(*d.reply->bytes(), B("got hi"));
}

TEST_F(BasicMessageChannelTest, FailuresGoBackToTheMessengerWithoutReply) {
  // The rows fail one step later each time: decoding, the handler, encoding. The wanted text is
  // the channel's prefix for that step followed by the cause.
  struct Case {
    const char* name;
    BasicMessageHandlerFunc handler;
    Bytes message;
    std::string want;
  } cases[] = {
      {"undecodable", [](const CodecValue& m) -> Result<CodecValue> { return m; },
       Bytes{0xc3, 0x28},
       "failed to decode incoming message: error decoding bytes to message, bytes are not valid "
       "UTF-8 encoded"},
      {"handler error", [](const CodecValue&) -> Result<CodecValue> { return Error("no"); }, B("x"),
       "handler for incoming basic message failed: no"},
      {"unencodable reply", [](const CodecValue&) -> Result<CodecValue> { return int32_t{1}; },
       B("x"),
       "failed to encode outgoing reply: invalid type provided to message codec: expected message "
       "to be of type string"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One channel serves all rows, each handler replacing the last. The echoing handler of the
    // first row is not reached: 0xc3 needs a continuation byte after it, and 0x28 is not one.
    channel_.SetMessageHandler(c.handler);
    auto d = messenger_.Deliver("flutter/lifecycle", c.message);
    ASSERT_FALSE(d.status.ok());
    EXPECT_EQ(d.status.error().Text(), c.want);
    ASSERT_TRUE(d.reply->Wait());
    EXPECT_FALSE(d.reply->bytes().has_value());
  }
}

TEST_F(BasicMessageChannelTest, SendAndSendWithReply) {
  ASSERT_TRUE(channel_.Send("AppLifecycleState.resumed").ok());
  ASSERT_EQ(messenger_.sent().size(), 1u);
  EXPECT_EQ(messenger_.sent()[0].bytes, B("AppLifecycleState.resumed"));

  // The string codec refuses an integer. words() gives the outermost text alone, while Text() also
  // includes the cause.
  EXPECT_EQ(channel_.Send(int32_t{1}).error().words(), "failed to encode outgoing message");

  messenger_.SetAppReplier("flutter/lifecycle", [](std::span<const uint8_t> m) {
    Bytes out(m.begin(), m.end());
    out.push_back('!');
    return out;
  });
  // The four bytes of "ping" go out, the replier appends '!', and the five bytes that return
  // decode to "ping!".
  auto reply = channel_.SendWithReply("ping");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, CodecValue("ping!"));

  messenger_.SetAppReplier("flutter/lifecycle",
                           [](std::span<const uint8_t>) { return Bytes{0xff}; });
  // The send itself succeeds here; the failure comes from decoding the reply.
  EXPECT_EQ(channel_.SendWithReply("ping").error().words(), "failed to decode incoming reply");

  // Stays on for both sends below, which wrap the messenger's error in the same prefix.
  messenger_.SetFailSends(true);
  EXPECT_EQ(channel_.Send("x").error().Text(),
            "failed to send outgoing message: failed to send message");
  EXPECT_EQ(channel_.SendWithReply("x").error().words(), "failed to send outgoing message");
}

TEST(BasicMessageChannelStandardTest, StandardCodecRoundTrip) {
  InMemoryMessenger messenger;
  BasicMessageChannel channel(messenger, "flutter/accessibility", StandardMessageCodec::Shared());
  channel.SetMessageHandler([](const CodecValue& m) -> Result<CodecValue> { return m; });
  const CodecValue message = CodecMap{{CodecValue("type"), CodecValue("announce")}};
  auto d = messenger.Deliver("flutter/accessibility",
                             *StandardMessageCodec::Shared()->EncodeMessage(message));
  ASSERT_TRUE(d.status.ok());
  // Compares decoded values, not bytes, so the check does not depend on the encoded layout.
  EXPECT_EQ(*StandardMessageCodec::Shared()->DecodeMessage(*d.reply->bytes()), message);
}

}  // namespace
}  // namespace deskhost::plugin
