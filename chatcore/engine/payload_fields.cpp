/*
 * Builds and reads protobuf messages whose types and fields are picked by name at run time, going
 * through descriptors and reflection instead of generated accessors. Building goes from a type
 * name to an empty message, through one field at a time, to bytes; parsing goes the other way and
 * hands the caller a message it owns. The readers check that a field exists and has the right
 * shape before they touch reflection, because protobuf treats a mismatched reflection call as a
 * fatal error.
 */
#include "chatcore/engine/payload_fields.h"

#include <google/protobuf/descriptor.h>

#include "chatcore/protocol/result_codes.h"

namespace VeskCloud {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

namespace {

const FieldDescriptor* Field(const Message& m, std::string_view name) {
  return m.GetDescriptor()->FindFieldByName(std::string(name));
}

}  // namespace

int BuildPayload(std::string_view type, const std::vector<PayloadField>& fields, std::string* out) {
  PayloadStatus status = PayloadStatus::kOk;
  std::unique_ptr<Message> msg = NewPayload(type, &status);
  // Tested before the null check, which would otherwise report a missing schema as an encoding
  // failure.
  if (status == PayloadStatus::kNoSchema) return rc::kNotInitialized;
  if (!msg) return rc::kEncodeFailed;
  for (const PayloadField& f : fields) {
    // The first refused field ends the build before anything is written to out.
    if (SetPayloadField(*msg, f.name, f.value) != PayloadStatus::kOk) return rc::kEncodeFailed;
  }
  return EncodePayload(*msg, out) == PayloadStatus::kOk ? rc::kOk : rc::kEncodeFailed;
}

int ParsePayload(std::string_view type, const std::string& bytes, std::unique_ptr<Message>* out) {
  const PayloadStatus status =
      DecodePayload(type, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
  if (status == PayloadStatus::kNoSchema) return rc::kNotInitialized;
  return status == PayloadStatus::kOk ? rc::kOk : rc::kEncodeFailed;
}

std::string StrField(const Message& m, std::string_view name) {
  const FieldDescriptor* f = Field(m, name);
  if (f == nullptr || f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_STRING)
    return std::string();
  return m.GetReflection()->GetString(m, f);
}

int64_t IntField(const Message& m, std::string_view name) {
  const FieldDescriptor* f = Field(m, name);
  if (f == nullptr || f->is_repeated()) return 0;
  const auto* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return r->GetInt32(m, f);
    case FieldDescriptor::CPPTYPE_INT64:
      return r->GetInt64(m, f);
    case FieldDescriptor::CPPTYPE_UINT32:
      return r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT64:
      // Values from 2^63 up come out negative: 18446744073709551615 reads as -1.
      return static_cast<int64_t>(r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_BOOL:
      return r->GetBool(m, f) ? 1 : 0;
    // Enum, floating point, string and message fields read as 0, like a missing field.
    default:
      return 0;
  }
}

bool HasField(const Message& m, std::string_view name) {
  const FieldDescriptor* f = Field(m, name);
  if (f == nullptr) return false;
  // Protobuf forbids HasField on a repeated field, so one of those counts as present once it has
  // an entry.
  return f->is_repeated() ? m.GetReflection()->FieldSize(m, f) > 0
                          : m.GetReflection()->HasField(m, f);
}

int RepeatedCount(const Message& m, std::string_view name) {
  const FieldDescriptor* f = Field(m, name);
  if (f == nullptr || !f->is_repeated()) return 0;
  return m.GetReflection()->FieldSize(m, f);
}

const Message* RepeatedMessage(const Message& m, std::string_view name, int i) {
  const FieldDescriptor* f = Field(m, name);
  if (f == nullptr || !f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
    return nullptr;
  // Callers keep i between 0 and RepeatedCount - 1. The result points into m and lives no longer
  // than it does.
  return &m.GetReflection()->GetRepeatedMessage(m, f, i);
}

std::string RepeatedStr(const Message& m, std::string_view name, int i) {
  const FieldDescriptor* f = Field(m, name);
  if (f == nullptr || !f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_STRING)
    return std::string();
  return m.GetReflection()->GetRepeatedString(m, f, i);
}

}  // namespace VeskCloud
