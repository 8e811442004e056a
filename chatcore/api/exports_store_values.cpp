// The key-value store and account exports.
#include <string>

#include "chatcore/api/api_constants.h"
#include "chatcore/api/exports_support.h"
#include "chatcore/model/list_serializers.h"

using namespace VeskIM;
using namespace VeskIM::exports_internal;

namespace {

std::string AccountsJson() {
  // Fetched afresh on each call. Store() has already logged the reason when it gives null, so the
  // caller just gets the empty list.
  MessageStore* s = Store("get_accounts");
  return s != nullptr ? serializeAccountList(s->GetAccounts()) : EmptyAccounts();
}

std::string StoreValueText(const char* key) {
  MessageStore* s = Store("get_key_value");
  std::string v;
  // GetValue's result is dropped, so a closed store and a null or empty key both come back as
  // empty text.
  if (s != nullptr && key != nullptr && *key != '\0') s->GetValue(key, &v);
  return v;
}

}  // namespace

extern "C" {

uint8_t setStoreValue(const char* key, const char* value) {
  return Guard<uint8_t>(0, "setStoreValue", [&]() -> uint8_t {
    MessageStore* s = Store("set_key_value");
    if (s == nullptr || key == nullptr || *key == '\0') return 0;
    // Str turns a null value into "", so a null is stored as empty text and not refused.
    return Flag(s->SetValue(key, Str(value)));
  });
}

size_t getStoreValueN(const char* key, char* out, size_t capacity) {
  // The fallback argument is evaluated before the body runs, so `out` already holds a terminated
  // empty string if the body throws, and the caller then gets 1.
  return Guard<size_t>(CopyOut(std::string(), out, capacity), "getStoreValue",
                       [&] { return CopyOut(StoreValueText(key), out, capacity); });
}

// No capacity is passed in, so the caller's buffer must hold kRecordBufferBytes; a longer value is
// cut.
void getStoreValue(const char* key, char* out) { getStoreValueN(key, out, kRecordBufferBytes); }

void searchValues(const char* key_pattern, ListFn callback) {
  GuardVoid("searchValues", [&] {
    if (callback == nullptr) return;
    MessageStore* s = Store("search_key_value");
    if (s == nullptr || key_pattern == nullptr) {
      // A refused search still answers, with an empty list, so a caller waiting on the callback
      // hears back.
      callback(EmptyValues().c_str());
      return;
    }
    callback(serializeStoreValueList(s->SearchValues(key_pattern)).c_str());
  });
}

size_t getAccountsN(char* out, size_t capacity) {
  // As in getStoreValueN, the empty list is written first and stands if the body throws.
  return Guard<size_t>(CopyOut(EmptyAccounts(), out, capacity), "getAccounts",
                       [&] { return CopyOut(AccountsJson(), out, capacity); });
}

void getAccounts(char* out) { getAccountsN(out, kListBufferBytes); }

}  // extern "C"
