/*
 * Gives CodecValue an ordering, a lookup by key and a readable text form. Comparison ranks values
 * by kind first, then hands two of the same kind to a helper for that kind; lists and maps call
 * the operator again for what they hold. ToString starts Append, which walks the same nesting and
 * adds to one shared string. No state is kept between calls.
 */
#include "flutter/plugin/codec_value.h"

#include <charconv>
#include <cmath>

namespace deskhost::plugin {
namespace {

// NaN ranks above every number and is equivalent to any other NaN. With < alone, NaN would look
// equivalent to every number, which is no consistent order. 0.0 and -0.0 come out equivalent.
std::weak_ordering CompareDouble(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) {
    if (na && nb) return std::weak_ordering::equivalent;
    return na ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  if (a < b) return std::weak_ordering::less;
  if (b < a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// The first differing element decides; if there is none, the shorter sequence is less. So [1, 2]
// is below [1, 2, 0], but [1, 3] is above [1, 2, 9].
template <class T>
std::weak_ordering CompareSeq(const T& a, const T& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    std::weak_ordering c = std::weak_ordering::equivalent;
    // std::weak_order would place a NaN by its sign, so doubles use CompareDouble and rank as
    // single values do.
    if constexpr (std::is_same_v<typename T::value_type, double>) {
      c = CompareDouble(a[i], b[i]);
    } else {
      c = std::weak_order(a[i], b[i]);
    }
    if (c != 0) return c;
  }
  return std::weak_order(a.size(), b.size());
}

// Pairs entries by position, so maps with the same content must iterate in the same order to be
// equivalent. A key is compared before its value, and sizes count last: {a: 2} is above {a: 1, b:
// 0}.
std::weak_ordering CompareMap(const CodecMap& a, const CodecMap& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (auto c = ia->first <=> ib->first; c != 0) return c;
    if (auto c = ia->second <=> ib->second; c != 0) return c;
  }
  return std::weak_order(a.size(), b.size());
}

void AppendDouble(std::string& out, double v) {
  char buf[32];
  // Writes the shortest text that reads back as the same double, at most 24 characters, so the
  // buffer suffices. No terminator is written, hence the append up to r.ptr. 1.0 gives "1" and 0.1
  // gives "0.1".
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <class T>
void AppendNumbers(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    if constexpr (std::is_same_v<T, double>) {
      AppendDouble(out, v[i]);
    } else {
      // A uint8_t is promoted to int here, so the byte 65 prints as "65", not as a letter.
      out += std::to_string(v[i]);
    }
  }
  out += ']';
}

// Recurses through lists and maps, so stack use grows with nesting. A type without a branch adds
// nothing to the text, so a new alternative needs its own branch.
void Append(std::string& out, const CodecValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, BigInt>) {
          out += "0x" + v.hex;
        } else if constexpr (std::is_same_v<T, double>) {
          AppendDouble(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Strings go in without quotes or escapes, so the string "1" and the integer 1 print
          // alike and the result cannot be parsed back.
          out += v;
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>> ||
                             std::is_same_v<T, std::vector<int32_t>> ||
                             std::is_same_v<T, std::vector<int64_t>> ||
                             std::is_same_v<T, std::vector<double>>) {
          AppendNumbers(out, v);
        } else if constexpr (std::is_same_v<T, CodecList>) {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            Append(out, v[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, CodecMap>) {
          out += '{';
          bool first = true;
          for (const auto& [k, val] : v) {
            if (!first) out += ", ";
            first = false;
            Append(out, k);
            out += ": ";
            Append(out, val);
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, JsonText>) {
          out += v.text;
        }
      },
      value.variant());
}

}  // namespace

std::weak_ordering operator<=>(const CodecValue& a, const CodecValue& b) {
  // Kind outranks content, so an int32 5 and an int64 5 are not equivalent. Equal indexes are also
  // what lets std::get below succeed.
  if (a.v_.index() != b.v_.index()) return std::weak_order(a.v_.index(), b.v_.index());
  return std::visit(
      [&](const auto& x) -> std::weak_ordering {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.v_);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::weak_ordering::equivalent;
        } else if constexpr (std::is_same_v<T, double>) {
          return CompareDouble(x, y);
        } else if constexpr (std::is_same_v<T, CodecMap>) {
          return CompareMap(x, y);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>> ||
                             std::is_same_v<T, std::vector<int32_t>> ||
                             std::is_same_v<T, std::vector<int64_t>> ||
                             std::is_same_v<T, std::vector<double>> ||
                             std::is_same_v<T, CodecList>) {
          return CompareSeq(x, y);
        } else {
          return std::weak_order(x, y);
        }
      },
      a.v_);
}

// Null means that this is not a map or has no such key; a key stored with a null value still gives
// a pointer. The pointer leads into the map, so it is valid only while that entry exists.
const CodecValue* CodecValue::Find(std::string_view key) const {
  const CodecMap* map = GetIf<CodecMap>();
  if (map == nullptr) return nullptr;
  auto it = map->find(CodecValue(key));
  return it == map->end() ? nullptr : &it->second;
}

const char* KindName(CodecKind kind) {
  // Without a default case, a compiler's switch warning can point out an enumerator that has no
  // name yet.
  switch (kind) {
    case CodecKind::kNull:
      return "null";
    case CodecKind::kBool:
      return "bool";
    case CodecKind::kInt32:
      return "int32";
    case CodecKind::kInt64:
      return "int64";
    case CodecKind::kBigInt:
      return "bigint";
    case CodecKind::kFloat64:
      return "float64";
    case CodecKind::kString:
      return "string";
    case CodecKind::kByteList:
      return "[]uint8";
    case CodecKind::kInt32List:
      return "[]int32";
    case CodecKind::kInt64List:
      return "[]int64";
    case CodecKind::kFloat64List:
      return "[]float64";
    case CodecKind::kList:
      return "list";
    case CodecKind::kMap:
      return "map";
    case CodecKind::kJson:
      return "JsonText";
  }
  // Reached only for a number outside the enumerators listed above.
  return "unknown";
}

std::string ToString(const CodecValue& value) {
  std::string out;
  Append(out, value);
  return out;
}

}  // namespace deskhost::plugin
