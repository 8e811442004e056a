#pragma once
// CodecValue: the dynamic value that crosses a platform channel.
//
// Thread safety: a value is a plain value type; concurrent reads are safe,
// writes need external synchronisation.

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace deskhost::plugin {

// An integer of any size, held as its base-16 text: lower-case digits and a
// leading "-" when negative (the standard codec's wire form).
struct BigInt {
  std::string hex;
  bool operator==(const BigInt&) const = default;
  auto operator<=>(const BigInt&) const = default;
};

// Unparsed JSON text. The JSON method codec hands call arguments, results and
// error details on as this kind; the standard codec cannot carry it.
struct JsonText {
  std::string text;
  bool operator==(const JsonText&) const = default;
  auto operator<=>(const JsonText&) const = default;
};

class CodecValue;
using CodecList = std::vector<CodecValue>;
// Keys are unique; order is the container's and carries no meaning.
using CodecMap = std::map<CodecValue, CodecValue>;

enum class CodecKind {
  kNull,
  kBool,
  kInt32,
  kInt64,
  kBigInt,
  kFloat64,
  kString,
  kByteList,
  kInt32List,
  kInt64List,
  kFloat64List,
  kList,
  kMap,
  kJson,
};

class CodecValue {
 public:
  // Alternatives in CodecKind order.
  using Variant = std::variant<std::monostate, bool, int32_t, int64_t, BigInt, double, std::string,
                               std::vector<uint8_t>, std::vector<int32_t>, std::vector<int64_t>,
                               std::vector<double>, CodecList, CodecMap, JsonText>;

  CodecValue() = default;           // null
  CodecValue(std::nullptr_t) {}     // NOLINT
  CodecValue(bool v) : v_(v) {}     // NOLINT
  CodecValue(int32_t v) : v_(v) {}  // NOLINT
  CodecValue(int64_t v) : v_(v) {}  // NOLINT
  // `long long` is not int64_t on this platform; keep it a 64-bit integer.
  template <class T,
            std::enable_if_t<std::is_same_v<T, long long> && !std::is_same_v<T, int64_t>, int> = 0>
  CodecValue(T v) : v_(static_cast<int64_t>(v)) {}          // NOLINT
  CodecValue(BigInt v) : v_(std::move(v)) {}                // NOLINT
  CodecValue(double v) : v_(v) {}                           // NOLINT
  CodecValue(const char* v) : v_(std::string(v)) {}         // NOLINT
  CodecValue(std::string_view v) : v_(std::string(v)) {}    // NOLINT
  CodecValue(std::string v) : v_(std::move(v)) {}           // NOLINT
  CodecValue(std::vector<uint8_t> v) : v_(std::move(v)) {}  // NOLINT
  CodecValue(std::vector<int32_t> v) : v_(std::move(v)) {}  // NOLINT
  CodecValue(std::vector<int64_t> v) : v_(std::move(v)) {}  // NOLINT
  CodecValue(std::vector<double> v) : v_(std::move(v)) {}   // NOLINT
  CodecValue(CodecList v) : v_(std::move(v)) {}             // NOLINT
  CodecValue(CodecMap v) : v_(std::move(v)) {}              // NOLINT
  CodecValue(JsonText v) : v_(std::move(v)) {}              // NOLINT

  CodecKind kind() const { return static_cast<CodecKind>(v_.index()); }
  bool IsNull() const { return v_.index() == 0; }

  // Exact-kind access: no widening or narrowing between integer kinds.
  template <class T>
  bool Is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* GetIf() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* GetIf() {
    return std::get_if<T>(&v_);
  }
  // Throws std::bad_variant_access when the kind differs (method handlers run
  // under a guard that catches it).
  template <class T>
  const T& Get() const {
    return std::get<T>(v_);
  }
  template <class T>
  T& Get() {
    return std::get<T>(v_);
  }

  // Map lookup by string key; nullptr when this is not a map or the key is
  // missing.
  const CodecValue* Find(std::string_view key) const;

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  // Total order used for map keys: by kind, then by content (all NaNs equal,
  // ordered after every other float64).
  friend std::weak_ordering operator<=>(const CodecValue& a, const CodecValue& b);
  friend bool operator==(const CodecValue& a, const CodecValue& b) { return (a <=> b) == 0; }

 private:
  Variant v_;
};

// Name of a kind, used in messages ("int32", "map", ...).
const char* KindName(CodecKind kind);

// The value's default text form: null, true, 42, 1.5, text as is,
// [1, 2], {key: value}; JSON text as is.
std::string ToString(const CodecValue& value);

}  // namespace deskhost::plugin
