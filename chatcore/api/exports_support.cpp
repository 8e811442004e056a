/*
 * Turns C arguments and results into C++ ones and back, and decides whether the library is ready
 * for a call. Lib and Store give null when the client is not initialised or the store is closed,
 * so callers test the pointer before use. The empty lists come from the same serialisers as filled
 * ones, so both have one shape.
 */
#include "chatcore/api/exports_support.h"

#include <algorithm>
#include <cstring>

#include "chatcore/api/api_constants.h"
#include "chatcore/api/general_pair.h"
#include "chatcore/model/list_serializers.h"

namespace VeskIM::exports_internal {

const std::string& EmptyMessages() {
  // Allocated and not deleted, so the reference stays valid even for calls made while the process
  // shuts down.
  static const std::string* text = new std::string(serializeMessageList({}));
  return *text;
}
const std::string& EmptyConversations() {
  static const std::string* text = new std::string(serializeConversationList({}));
  return *text;
}
const std::string& EmptyValues() {
  static const std::string* text = new std::string(serializeStoreValueList({}));
  return *text;
}
const std::string& EmptyAccounts() {
  static const std::string* text = new std::string(serializeAccountList({}));
  return *text;
}

std::string Str(const char* s) { return s != nullptr ? std::string(s) : std::string(); }
bool TargetOk(const std::string& t) { return !t.empty() && t.size() <= kMaxTargetIdBytes; }

size_t CopyOut(const std::string& text, char* out, size_t capacity) {
  if (out != nullptr && capacity > 0) {
    // One byte is kept for the zero: "hello" with capacity 4 writes "hel" and returns 6, the size
    // needed for the whole text.
    const size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return text.size() + 1;
}

std::vector<int32_t> Types(const int32_t* types, int32_t count) {
  // A null array or a count of zero or less gives an empty list, so the pointer arithmetic below
  // sees a real range.
  if (types == nullptr || count <= 0) return {};
  return std::vector<int32_t>(types, types + count);
}

VeskIMLib* Lib() {
  VeskIMLib& lib = VeskIMLib::Instance();
  return lib.initialised() ? &lib : nullptr;
}

MessageStore* Store(const char* tag) {
  MessageStore& s = MessageStore::Instance();
  if (!s.IsOpen()) {
    Log(kLogError, kStorageTag, "P-reason-C;;;%s;;;db not open", tag);
    return nullptr;
  }
  return &s;
}

VeskCloud::ResultListener Pair(SuccessFn success, ErrorFn error) {
  return GeneralPair(success, error);
}

}  // namespace VeskIM::exports_internal
