// Builders of the service's answers and pushes for the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chatcore/engine/payload_fields.h"
#include "chatcore/protocol/payload_codec.h"

namespace VeskCloud::testing {

// The values of one DownStreamMessage before encoding. The defaults describe a text message of
// type 1 without a group, so a test names just the members it cares about.
struct Down {
  std::string from;
  int32_t type = 1;
  std::string group;
  std::string object_name = "QX:TxtMsg";
  std::string content = "{\"content\":\"hi\"}";
  int64_t time = 0;
  int64_t status = 0;
  std::string uid;
  int32_t direction = 0;
};

// A received message from `from`, and one this user sent (direction set).
inline Down Incoming(std::string from, int64_t time, std::string uid, int64_t status = 0) {
  Down d;
  d.from = std::move(from);
  d.time = time;
  d.uid = std::move(uid);
  d.status = status;
  return d;
}
// Reuses Incoming and then sets direction to 1, so the sender passed here is the user's own id.
inline Down Outgoing(std::string me, int64_t time, std::string uid, int64_t status = 0) {
  Down d = Incoming(std::move(me), time, std::move(uid), status);
  d.direction = 1;
  return d;
}

// Returns void because the gtest ASSERT macros need it. A failed ASSERT leaves just this function:
// the caller goes on with a partly filled message, and the test is marked failed.
inline void FillDown(google::protobuf::Message& m, const Down& d) {
  // The int32_t members are widened so that each number reaches SetPayloadField as int64_t, as
  // time and status already do.
  const std::vector<PayloadField> fields = {{"fromUserId", d.from},
                                            {"type", int64_t{d.type}},
                                            {"classname", d.object_name},
                                            {"content", d.content},
                                            {"dataTime", d.time},
                                            {"status", d.status},
                                            {"msgId", d.uid},
                                            {"direction", int64_t{d.direction}}};
  for (const auto& f : fields) {
    ASSERT_EQ(SetPayloadField(m, f.name, f.value), PayloadStatus::kOk);
  }
  // An empty group leaves groupId unset instead of setting it to empty text.
  if (!d.group.empty()) {
    ASSERT_EQ(SetPayloadField(m, "groupId", d.group), PayloadStatus::kOk);
  }
}

inline std::string DownBytes(const Down& d) {
  auto m = NewPayload("DownStreamMessage");
  FillDown(*m, d);
  std::string out;
  EXPECT_EQ(EncodePayload(*m, &out), PayloadStatus::kOk);
  return out;
}

// The list keeps its order on the wire. Page({}, 0, 1) is the empty page with which the engine
// fixture completes its first sync.
inline std::string Page(const std::vector<Down>& list, int64_t sync_time, int32_t has_msg) {
  auto page = NewPayload("HistoryMessagesO");
  const auto* field = page->GetDescriptor()->FindFieldByName("list");
  // AddMessage appends an element that the page owns and returns it, so it is filled in place and
  // must not be freed here.
  for (const Down& d : list) FillDown(*page->GetReflection()->AddMessage(page.get(), field), d);
  SetPayloadField(*page, "syncTime", sync_time);
  SetPayloadField(*page, "hasMsg", int64_t{has_msg});
  std::string out;
  EXPECT_EQ(EncodePayload(*page, &out), PayloadStatus::kOk);
  return out;
}

// EXPECT is used because ASSERT cannot stand in a function that returns a value.
inline std::string Build(const char* type, const std::vector<PayloadField>& fields) {
  std::string out;
  EXPECT_EQ(BuildPayload(type, fields, &out), 0);
  return out;
}

inline std::unique_ptr<google::protobuf::Message> Parse(const char* type, const std::string& b) {
  std::unique_ptr<google::protobuf::Message> m;
  EXPECT_EQ(ParsePayload(type, b, &m), 0) << type;
  return m;
}

}  // namespace VeskCloud::testing
