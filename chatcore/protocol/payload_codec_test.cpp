/*
 * Exercises the payload codec against the schema linked into the library. The cases check a few
 * names and field numbers, compare one encoding byte for byte, send a message through encode and
 * decode, and drive the refusals. The last case feeds broken descriptor sets to the checker and
 * compares the returned text with the recorded log line.
 */
#include "chatcore/protocol/payload_codec.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "chatcore/protocol/testing/test_util.h"

namespace VeskCloud {
namespace {

namespace pb = google::protobuf;

TEST(PayloadCodec, SchemaLoadsWithTheListedNames) {
  // Stops the case at once with the load error; without a schema, NewPayload returns null and the
  // lines below would dereference it.
  ASSERT_TRUE(LoadPayloadSchema()) << PayloadSchemaError();
  auto down = NewPayload("DownStreamMessage");
  ASSERT_NE(down, nullptr);
  const pb::Descriptor* d = down->GetDescriptor();
  // Required fields exist in proto2 but not in proto3, and the refusals tested further down depend
  // on them.
  EXPECT_EQ(d->file()->syntax(), pb::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(d->file()->package(), "");
  const pb::FieldDescriptor* plat = d->FindFieldByName("plantform");
  ASSERT_NE(plat, nullptr);
  EXPECT_EQ(plat->number(), 11);
  auto up = NewPayload("UpStreamMessage");
  const pb::FieldDescriptor* i9 = up->GetDescriptor()->FindFieldByName("i9");
  ASSERT_NE(i9, nullptr);
  EXPECT_EQ(i9->number(), 9);
  // Being repeated is what makes SetPayloadField append to "users" rather than overwrite it.
  EXPECT_EQ(up->GetDescriptor()->FindFieldByName("users")->label(),
            pb::FieldDescriptor::LABEL_REPEATED);
  auto group = NewPayload("GroupI");
  EXPECT_EQ(group->GetDescriptor()->FindFieldByName("groupInfo")->message_type()->name(),
            "UserInfo");
  PayloadStatus st;
  EXPECT_EQ(NewPayload("NoSuchMsg", &st), nullptr);
  EXPECT_EQ(st, PayloadStatus::kUnknownType);
}

TEST(PayloadCodec, EncodesGoldenBytesAndRoundTrips) {
  auto m = NewPayload("NotifyMsg");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(SetPayloadField(*m, "type", int64_t{1}), PayloadStatus::kOk);
  ASSERT_EQ(SetPayloadField(*m, "time", int64_t{2}), PayloadStatus::kOk);
  ASSERT_EQ(SetPayloadField(*m, "chrmId", std::string("r")), PayloadStatus::kOk);
  std::string bytes;
  ASSERT_EQ(EncodePayload(*m, &bytes), PayloadStatus::kOk);
  // Each pair starts with the tag, field number times 8 plus wire type. For "chrmId" that is 3 * 8
  // + 2 = 0x1a, followed by the length 1 and the letter r, 0x72.
  EXPECT_EQ(testing::ToHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
            "08 01 10 02 1a 01 72");

  auto up = NewPayload("UpStreamMessage");
  SetPayloadField(*up, "sessionId", int64_t{3});
  SetPayloadField(*up, "classname", std::string("QX:TxtMsg"));
  SetPayloadField(*up, "content", std::string("{\"content\":\"hi\"}"));
  SetPayloadField(*up, "users", std::string("a"));
  SetPayloadField(*up, "users", std::string("b"));
  ASSERT_EQ(EncodePayload(*up, &bytes), PayloadStatus::kOk);
  std::unique_ptr<pb::Message> back;
  ASSERT_EQ(DecodePayload("UpStreamMessage", reinterpret_cast<const uint8_t*>(bytes.data()),
                          bytes.size(), &back),
            PayloadStatus::kOk);
  EXPECT_EQ(
      back->GetReflection()->FieldSize(*back, back->GetDescriptor()->FindFieldByName("users")), 2);
  // Equal bytes after a second encoding show that the other fields survived as well, not just the
  // number of users.
  EXPECT_EQ(back->SerializeAsString(), bytes);
}

TEST(PayloadCodec, RefusesWhatCannotBeEncodedOrDecoded) {
  auto m = NewPayload("ChrmPullMsg");
  SetPayloadField(*m, "syncTime", int64_t{5});  // "count" is required and unset
  std::string bytes = "untouched";
  // The required-field check comes before out is cleared or written.
  EXPECT_EQ(EncodePayload(*m, &bytes), PayloadStatus::kUninitialized);
  EXPECT_EQ(SetPayloadField(*m, "count", std::string("x")), PayloadStatus::kUnknownField);
  // 2 to the 40th lies beyond both 32-bit ranges, so the range check refuses it instead of storing
  // a truncated count.
  EXPECT_EQ(SetPayloadField(*m, "count", int64_t{1} << 40), PayloadStatus::kUnknownField);
  EXPECT_EQ(SetPayloadField(*m, "nope", int64_t{1}), PayloadStatus::kUnknownField);

  std::unique_ptr<pb::Message> out;
  const uint8_t missing_required[] = {0x08, 0x05};  // syncTime only
  EXPECT_EQ(DecodePayload("ChrmPullMsg", missing_required, 2, &out), PayloadStatus::kMalformed);
  // Every byte has its continuation bit set, so the first tag never ends and the parse fails.
  const uint8_t garbage[] = {0xff, 0xff, 0xff};
  EXPECT_EQ(DecodePayload("NotifyMsg", garbage, 3, &out), PayloadStatus::kMalformed);
  // The same bytes give another status here, because the name lookup fails before any parsing.
  EXPECT_EQ(DecodePayload("Nope", garbage, 3, &out), PayloadStatus::kUnknownType);
}

TEST(PayloadCodec, BrokenDescriptorSetLogsRegisterPb) {
  testing::LogRecorder log;
  // The second byte announces five bytes of content but only one follows, so the set fails to
  // parse and no file is built.
  const uint8_t garbage[] = {0x0a, 0x05, 0x01};
  EXPECT_FALSE(CheckDescriptorSet(garbage, sizeof garbage).empty());
  // A file importing something missing fails in the runtime with its text.
  const auto bad = testing::Hex(
      "0a 1a 0a 05 61 2e 70 72 6f 74 6f 1a 11 6d 69 73 73 69 6e 67 2f 62 2e 70 72 6f 74 6f");
  const std::string err = CheckDescriptorSet(bad.data(), bad.size());
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(log.HasPrefix("P-reason-C;;;register_pb;;;"));
  // The logged line must carry the very text that was returned, not just the common prefix.
  EXPECT_TRUE(log.Has("P-reason-C;;;register_pb;;;" + err));
}

}  // namespace
}  // namespace VeskCloud
