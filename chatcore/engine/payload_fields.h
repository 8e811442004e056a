// Building requests and reading answers of the CSMsg schema by field name.
//
// Threads: any thread; messages belong to their caller.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chatcore/protocol/payload_codec.h"

namespace VeskCloud {

struct PayloadField {
  const char* name;
  PayloadValue value;
};

// Encodes a request of `type` from its fields (a repeated field appears once
// per entry). Returns rc::kOk, rc::kNotInitialized without a schema, or
// rc::kEncodeFailed when the message cannot be made or encoded.
int BuildPayload(std::string_view type, const std::vector<PayloadField>& fields, std::string* out);

// Decodes an answer. Returns rc::kOk, rc::kNotInitialized without a schema,
// rc::kEncodeFailed for bytes that do not parse as `type`.
int ParsePayload(std::string_view type, const std::string& bytes,
                 std::unique_ptr<google::protobuf::Message>* out);

// Field readers; a missing or unset field reads as empty / 0.
std::string StrField(const google::protobuf::Message& m, std::string_view name);
int64_t IntField(const google::protobuf::Message& m, std::string_view name);
bool HasField(const google::protobuf::Message& m, std::string_view name);
int RepeatedCount(const google::protobuf::Message& m, std::string_view name);
const google::protobuf::Message* RepeatedMessage(const google::protobuf::Message& m,
                                                 std::string_view name, int i);
std::string RepeatedStr(const google::protobuf::Message& m, std::string_view name, int i);

}  // namespace VeskCloud
