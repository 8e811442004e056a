// Protobuf payloads of requests and answers, encoded and decoded by message
// name with the CSMsg.proto schema, which is compiled into the library as a
// serialized descriptor set and loaded once at start.
//
// Threads: LoadPayloadSchema is called by the library's start-up; after it,
// every function may run on any thread (the pool and factory are immutable
// once built; messages belong to their caller).
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace VeskCloud {

enum class PayloadStatus {
  kOk,
  kNoSchema,       // the schema failed to load
  kUnknownType,    // no message of that name
  kUnknownField,   // no field of that name, or a value of the wrong kind
  kUninitialized,  // a required field is unset: nothing is encoded
  kMalformed,      // bytes that do not parse as the named type
};

// Loads the schema (once; later calls return the first outcome). A failure
// logs "P-reason-C;;;register_pb;;;<runtime error text>".
bool LoadPayloadSchema();
// The load error text, empty after success.
std::string PayloadSchemaError();

// Builds a serialized descriptor set into a scratch pool the way start-up
// does (logging a failure the same way); returns the error text or "".
std::string CheckDescriptorSet(const uint8_t* data, size_t len);

// A new empty message of the named type, or null (no schema, unknown name).
std::unique_ptr<google::protobuf::Message> NewPayload(std::string_view type_name,
                                                      PayloadStatus* status = nullptr);

using PayloadValue = std::variant<int64_t, std::string, bool>;
// Sets a singular field or appends to a repeated one. Integers must fit the
// field's type; strings go to string and bytes fields.
PayloadStatus SetPayloadField(google::protobuf::Message& msg, std::string_view field,
                              const PayloadValue& value);

// Serializes msg; a message with a required field unset is not encoded.
PayloadStatus EncodePayload(const google::protobuf::Message& msg, std::string* out);
// Parses bytes as the named type (required fields must be present).
PayloadStatus DecodePayload(std::string_view type_name, const uint8_t* data, size_t len,
                            std::unique_ptr<google::protobuf::Message>* out);

}  // namespace VeskCloud
