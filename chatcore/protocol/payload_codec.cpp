/*
 * Turns protobuf message names into live messages, using a descriptor set linked in as raw bytes.
 * Load builds those bytes into one process-wide pool and factory, once. After that, NewPayload
 * finds a descriptor by name and makes an empty message, SetPayloadField fills it by reflection,
 * and EncodePayload and DecodePayload convert to and from bytes. Lookups by type name load the
 * schema themselves, so no caller has to load it first. Expected failures come back as a
 * PayloadStatus or an error text.
 */
#include "chatcore/protocol/payload_codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include <limits>
#include <mutex>

#include "chatcore/protocol/protocol_log.h"

namespace VeskCloud {

extern const uint8_t kCSMsgDescriptorSet[];
extern const size_t kCSMsgDescriptorSetSize;

namespace {

namespace pb = google::protobuf;

// Joins the pool's complaints into one line. Two errors in a.proto come out as "a.proto:M: first;
// a.proto:N: second".
class CollectErrors : public pb::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& filename, const std::string& element_name, const pb::Message*,
                ErrorLocation, const std::string& message) override {
    if (!text.empty()) text += "; ";
    text += filename + ":" + element_name + ": " + message;
  }
  std::string text;
};

struct Schema {
  // Must stay declared before factory: members are destroyed in reverse order, and the factory
  // works on descriptors that the pool owns.
  pb::DescriptorPool pool;
  std::unique_ptr<pb::DynamicMessageFactory> factory;
  bool ok = false;
  std::string error;
};

// A function-local static is built on first use, so the schema is ready even for callers that run
// during static initialization.
Schema& TheSchema() {
  static Schema schema;
  return schema;
}

std::once_flag g_load_once;

// Builds every file of a serialized descriptor set into pool; returns the
// error text, empty on success, and logs a failure.
std::string BuildInto(pb::DescriptorPool& pool, const uint8_t* data, size_t len) {
  std::string error;
  pb::FileDescriptorSet set;
  // ParseFromArray takes an int, so a longer length is refused before the cast could turn it into
  // a wrong or negative one.
  if (len > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !set.ParseFromArray(data, static_cast<int>(len))) {
    error = "descriptor set does not parse";
  } else if (set.file_size() == 0) {
    error = "descriptor set is empty";
  } else {
    CollectErrors errors;
    // Files are built in the order of the set, and imports are resolved against what the pool
    // already holds, so a file must come after those it imports. The first failure ends the loop.
    for (const pb::FileDescriptorProto& file : set.file()) {
      if (pool.BuildFileCollectingErrors(file, &errors) == nullptr) {
        error = errors.text.empty() ? "cannot build " + file.name() : errors.text;
        break;
      }
    }
  }
  if (!error.empty()) ProtoLog("P-reason-C;;;register_pb;;;%s", error.c_str());
  return error;
}

void Load() {
  Schema& s = TheSchema();
  s.error = BuildInto(s.pool, kCSMsgDescriptorSet, kCSMsgDescriptorSetSize);
  // A failed build leaves factory null and ok false; Find checks ok, so the factory is never
  // reached in that state.
  if (!s.error.empty()) return;
  s.factory = std::make_unique<pb::DynamicMessageFactory>(&s.pool);
  s.ok = true;
}

const pb::Descriptor* Find(std::string_view name, PayloadStatus* status) {
  LoadPayloadSchema();
  Schema& s = TheSchema();
  if (!s.ok) {
    if (status) *status = PayloadStatus::kNoSchema;
    return nullptr;
  }
  const pb::Descriptor* d = s.pool.FindMessageTypeByName(std::string(name));
  if (d == nullptr && status) *status = PayloadStatus::kUnknownType;
  return d;
}

// Range check made before the narrowing casts in SetPayloadField. For an int32 field 2147483647
// passes and 2147483648 does not; -1 fails for both unsigned kinds. Non-integer fields pass here
// and are refused by the caller's switch.
bool FitsInt(const pb::FieldDescriptor* f, int64_t v) {
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return v >= 0 && v <= std::numeric_limits<uint32_t>::max();
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return v >= 0;
    default:
      return true;
  }
}

}  // namespace

bool LoadPayloadSchema() {
  // Concurrent first callers wait here until Load has finished, so ok is settled when it is read.
  // Load returns normally on failure too, so a failed load is not tried again.
  std::call_once(g_load_once, Load);
  return TheSchema().ok;
}

std::string CheckDescriptorSet(const uint8_t* data, size_t len) {
  // A pool of its own keeps the bytes under test out of the loaded schema.
  pb::DescriptorPool pool;
  return BuildInto(pool, data, len);
}

std::string PayloadSchemaError() {
  LoadPayloadSchema();
  return TheSchema().error;
}

std::unique_ptr<pb::Message> NewPayload(std::string_view type_name, PayloadStatus* status) {
  const pb::Descriptor* d = Find(type_name, status);
  if (d == nullptr) return nullptr;
  const pb::Message* proto = TheSchema().factory->GetPrototype(d);
  if (proto == nullptr) {
    if (status) *status = PayloadStatus::kUnknownType;
    return nullptr;
  }
  if (status) *status = PayloadStatus::kOk;
  // The factory keeps the prototype; New makes a separate message that the caller owns.
  return std::unique_ptr<pb::Message>(proto->New());
}

PayloadStatus SetPayloadField(pb::Message& msg, std::string_view field, const PayloadValue& value) {
  const pb::FieldDescriptor* f = msg.GetDescriptor()->FindFieldByName(std::string(field));
  if (f == nullptr) return PayloadStatus::kUnknownField;
  const pb::Reflection* r = msg.GetReflection();
  const bool rep = f->is_repeated();
  using CT = pb::FieldDescriptor::CppType;
  const CT ct = f->cpp_type();
  if (const int64_t* i = std::get_if<int64_t>(&value)) {
    // Checked before anything is written, so a value out of range leaves the message as it was.
    if (!FitsInt(f, *i)) return PayloadStatus::kUnknownField;
    switch (ct) {
      case CT::CPPTYPE_INT32:
        // For a repeated field a second call adds a second element; for a singular one it replaces
        // the first value.
        rep ? r->AddInt32(&msg, f, static_cast<int32_t>(*i))
            : r->SetInt32(&msg, f, static_cast<int32_t>(*i));
        return PayloadStatus::kOk;
      case CT::CPPTYPE_INT64:
        rep ? r->AddInt64(&msg, f, *i) : r->SetInt64(&msg, f, *i);
        return PayloadStatus::kOk;
      case CT::CPPTYPE_UINT32:
        rep ? r->AddUInt32(&msg, f, static_cast<uint32_t>(*i))
            : r->SetUInt32(&msg, f, static_cast<uint32_t>(*i));
        return PayloadStatus::kOk;
      case CT::CPPTYPE_UINT64:
        rep ? r->AddUInt64(&msg, f, static_cast<uint64_t>(*i))
            : r->SetUInt64(&msg, f, static_cast<uint64_t>(*i));
        return PayloadStatus::kOk;
      default:
        return PayloadStatus::kUnknownField;
    }
  }
  if (const std::string* s = std::get_if<std::string>(&value)) {
    // String and bytes fields share this C++ type, so one test admits both.
    if (ct != CT::CPPTYPE_STRING) return PayloadStatus::kUnknownField;
    rep ? r->AddString(&msg, f, *s) : r->SetString(&msg, f, *s);
    return PayloadStatus::kOk;
  }
  const bool b = std::get<bool>(value);
  if (ct != CT::CPPTYPE_BOOL) return PayloadStatus::kUnknownField;
  rep ? r->AddBool(&msg, f, b) : r->SetBool(&msg, f, b);
  return PayloadStatus::kOk;
}

PayloadStatus EncodePayload(const pb::Message& msg, std::string* out) {
  // Serializing with a required field unset would throw; refuse instead.
  if (!msg.IsInitialized()) return PayloadStatus::kUninitialized;
  out->clear();
  // From the clear onwards the old content of out is gone, even if serializing fails.
  if (!msg.SerializeToString(out)) return PayloadStatus::kUninitialized;
  return PayloadStatus::kOk;
}

PayloadStatus DecodePayload(std::string_view type_name, const uint8_t* data, size_t len,
                            std::unique_ptr<pb::Message>* out) {
  PayloadStatus status = PayloadStatus::kOk;
  std::unique_ptr<pb::Message> msg = NewPayload(type_name, &status);
  // An unknown name or a missing schema is reported before the bytes are looked at.
  if (msg == nullptr) return status;
  if (len > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !msg->ParseFromArray(data, static_cast<int>(len))) {
    // A missing required field ends here as well, because ParseFromArray fails on it. The partly
    // filled message is dropped and out keeps its old value.
    return PayloadStatus::kMalformed;
  }
  *out = std::move(msg);
  return PayloadStatus::kOk;
}

}  // namespace VeskCloud
