/*
 * Converts between typed JSON and a binary form in which each value is a tag byte followed by its
 * body. WriteStandardValue picks the tag from the JSON type and hands one-member objects whose
 * name starts with $ to WriteTagged, which calls back for the pairs of a $map. StandardReader goes
 * the other way: ReadValue switches on the tag, recurses for lists and maps, and takes its bytes
 * through Take, which checks the bounds. Writer and reader must agree on size prefixes and
 * padding, or everything after the first mismatch is misread. On failure both return false, and
 * the output may be half filled.
 */
#include "standard_codec.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

namespace standin {
namespace {

// The values are the bytes in the message, from 0 for kNull to 13 for kMap, so the order is fixed.
// ReadValue also relies on it when it compares key tags with kBytes.
enum Tag : uint8_t {
  kNull = 0,
  kTrue,
  kFalse,
  kInt32,
  kInt64,
  kBigInt,
  kFloat64,
  kString,
  kBytes,
  kInt32List,
  kInt64List,
  kFloat64List,
  kList,
  kMap,
};

// Nesting deeper than this is refused instead of exhausting the stack.
constexpr int kMaxDepth = 200;

template <typename T>
void Put(Bytes& out, T v) {
  uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));  // little-endian host
  out.insert(out.end(), b, b + sizeof(T));
}

// Sizes below 254 take one byte; 254 and 255 are markers for a 2-byte or 4-byte size. So 253 is
// written FD, 254 is FE FE 00, and 65536 is FF 00 00 01 00.
void PutSize(Bytes& out, size_t n) {
  if (n < 254) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(254);
    Put<uint16_t>(out, static_cast<uint16_t>(n));
  } else {
    out.push_back(255);
    Put<uint32_t>(out, static_cast<uint32_t>(n));
  }
}

// Align skips the same zeros when reading, so out must begin where the message begins.
void Pad(Bytes& out, size_t width) {
  while (out.size() % width != 0) out.push_back(0);
}

bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// JSON has no literal for NaN or infinity, so they arrive as these three strings. Integers are
// accepted and converted.
bool ToDouble(const rapidjson::Value& v, double* out) {
  if (v.IsNumber()) {
    *out = v.GetDouble();
    return true;
  }
  if (v.IsString()) {
    std::string s = v.GetString();
    if (s == "nan")
      *out = std::numeric_limits<double>::quiet_NaN();
    else if (s == "inf")
      *out = std::numeric_limits<double>::infinity();
    else if (s == "-inf")
      *out = -std::numeric_limits<double>::infinity();
    else
      return false;
    return true;
  }
  return false;
}

// Needs at least one digit after an optional sign: "-ff" passes, while "-", "" and "0xff" fail.
bool IsHexNumber(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Checks can fail after bytes were appended: $int32list with [1, 3000000000] has already written
// its tag, size and first element when it returns false. The caller must then discard out.
bool WriteTagged(const char* tag, const rapidjson::Value& v, Bytes& out, std::string* error) {
  std::string t = tag;
  if (t == "$int32") {
    // IsInt is true only for integers that fit 32 bits, so 1.0 is refused as well as 3000000000.
    if (!v.IsInt()) return Fail(error, "$int32 needs an integer in range");
    out.push_back(kInt32);
    Put<int32_t>(out, v.GetInt());
  } else if (t == "$int64") {
    if (!v.IsInt64()) return Fail(error, "$int64 needs an integer in range");
    out.push_back(kInt64);
    Put<int64_t>(out, v.GetInt64());
  } else if (t == "$float64") {
    double d;
    if (!ToDouble(v, &d)) return Fail(error, "$float64 needs a number");
    out.push_back(kFloat64);
    // The padding goes between tag and number: with the tag at offset 0, seven zeros follow and
    // the double starts at offset 8.
    Pad(out, 8);
    Put<double>(out, d);
  } else if (t == "$bigint") {
    if (!v.IsString() || !IsHexNumber(v.GetString()))
      return Fail(error, "$bigint needs base-16 text");
    std::string s = v.GetString();
    // Digits are written in lower case, so "-FF" becomes "-ff".
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(kBigInt);
    PutSize(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
  } else if (t == "$bytes") {
    auto bytes = v.IsString() ? FromHex(v.GetString()) : std::nullopt;
    if (!bytes) return Fail(error, "$bytes needs hex text");
    out.push_back(kBytes);
    PutSize(out, bytes->size());
    out.insert(out.end(), bytes->begin(), bytes->end());
  } else if (t == "$int32list" || t == "$int64list" || t == "$float64list") {
    if (!v.IsArray()) return Fail(error, t + " needs an array");
    bool i32 = t == "$int32list", i64 = t == "$int64list";
    out.push_back(i32 ? kInt32List : i64 ? kInt64List : kFloat64List);
    PutSize(out, v.Size());
    // Padding is written even for an empty list, because the reader aligns before it looks at the
    // elements.
    Pad(out, i32 ? 4 : 8);
    for (const auto& e : v.GetArray()) {
      if (i32) {
        if (!e.IsInt()) return Fail(error, "$int32list element out of range");
        Put<int32_t>(out, e.GetInt());
      } else if (i64) {
        if (!e.IsInt64()) return Fail(error, "$int64list element out of range");
        Put<int64_t>(out, e.GetInt64());
      } else {
        double d;
        if (!ToDouble(e, &d)) return Fail(error, "$float64list element is not a number");
        Put<double>(out, d);
      }
    }
  } else if (t == "$map") {
    if (!v.IsArray()) return Fail(error, "$map needs an array of pairs");
    out.push_back(kMap);
    PutSize(out, v.Size());
    for (const auto& pair : v.GetArray()) {
      if (!pair.IsArray() || pair.Size() != 2)
        return Fail(error, "$map entry is not a [key, value] pair");
      if (!WriteStandardValue(pair[0], out, error) || !WriteStandardValue(pair[1], out, error))
        return false;
    }
  } else {
    return Fail(error, "unknown tag " + t);
  }
  return true;
}

}  // namespace

bool WriteStandardValue(const rapidjson::Value& v, Bytes& out, std::string* error) {
  switch (v.GetType()) {
    case rapidjson::kNullType:
      out.push_back(kNull);
      return true;
    case rapidjson::kTrueType:
      out.push_back(kTrue);
      return true;
    case rapidjson::kFalseType:
      out.push_back(kFalse);
      return true;
    case rapidjson::kStringType:
      out.push_back(kString);
      PutSize(out, v.GetStringLength());
      // The length is used rather than a terminator, so a string with a zero byte inside is
      // written whole.
      out.insert(out.end(), v.GetString(), v.GetString() + v.GetStringLength());
      return true;
    case rapidjson::kNumberType:
      // The narrowest kind wins: 5 becomes int32, 2147483648 becomes int64, and 1.0 stays float64.
      // What reaches the error are integers that fit only uint64, from 9223372036854775808 up.
      if (v.IsInt()) {
        out.push_back(kInt32);
        Put<int32_t>(out, v.GetInt());
      } else if (v.IsInt64()) {
        out.push_back(kInt64);
        Put<int64_t>(out, v.GetInt64());
      } else if (v.IsDouble()) {
        out.push_back(kFloat64);
        Pad(out, 8);
        Put<double>(out, v.GetDouble());
      } else {
        return Fail(error, "integer out of the int64 range (use $bigint)");
      }
      return true;
    case rapidjson::kArrayType:
      out.push_back(kList);
      PutSize(out, v.Size());
      for (const auto& e : v.GetArray())
        if (!WriteStandardValue(e, out, error)) return false;
      return true;
    case rapidjson::kObjectType:
      // An object with a single $ name is always taken as a tag, so a real map with such a lone
      // key has to be given as $map. With two or more members the names are plain keys.
      if (v.MemberCount() == 1 && v.MemberBegin()->name.GetString()[0] == '$')
        return WriteTagged(v.MemberBegin()->name.GetString(), v.MemberBegin()->value, out, error);
      out.push_back(kMap);
      PutSize(out, v.MemberCount());
      for (const auto& m : v.GetObject()) {
        if (!WriteStandardValue(m.name, out, error) || !WriteStandardValue(m.value, out, error))
          return false;
      }
      return true;
  }
  return Fail(error, "unsupported JSON value");
}

// Comparing with the bytes left, rather than adding n to pos_, cannot overflow. It relies on pos_
// never passing size_. A failed call consumes nothing.
bool StandardReader::Take(size_t n, const uint8_t** out) {
  if (size_ - pos_ < n) return false;
  *out = data_ + pos_;
  pos_ += n;
  return true;
}

bool StandardReader::ReadByte(uint8_t* out) {
  const uint8_t* p;
  if (!Take(1, &p)) return false;
  *out = *p;
  return true;
}

bool StandardReader::Align(size_t width) {
  // The outer modulo turns a full width into 0: at width 8, position 1 skips 7 bytes and position
  // 8 skips none.
  size_t pad = (width - pos_ % width) % width;
  if (size_ - pos_ < pad) {
    pos_ = size_;
    return false;
  }
  pos_ += pad;
  return true;
}

// Only decodes the number, for example FE 2C 01 as 300. Callers must check that so much data
// really follows.
bool StandardReader::ReadSize(size_t* out, std::string* error) {
  uint8_t first;
  const uint8_t* p;
  if (!ReadByte(&first)) return Fail(error, "unexpected end of data");
  if (first < 254) {
    *out = first;
  } else if (first == 254) {
    uint16_t v;
    if (!Take(2, &p)) return Fail(error, "unexpected end of data");
    std::memcpy(&v, p, 2);
    *out = v;
  } else {
    uint32_t v;
    if (!Take(4, &p)) return Fail(error, "unexpected end of data");
    std::memcpy(&v, p, 4);
    *out = v;
  }
  return true;
}

namespace {
// Copies because p may be unaligned: a plain int32 directly follows its tag without padding.
template <typename T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

void SetDouble(rapidjson::Value& out, double d, rapidjson::Document::AllocatorType& alloc) {
  if (std::isfinite(d)) {
    out.SetDouble(d);
    return;
  }
  const char* text = std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf";
  out.SetObject();
  out.AddMember("$float64", rapidjson::Value(text, alloc), alloc);
}

void Tagged(rapidjson::Value& out, const char* tag, rapidjson::Value inner,
            rapidjson::Document::AllocatorType& alloc) {
  out.SetObject();
  out.AddMember(rapidjson::Value(tag, alloc), inner, alloc);
}
}  // namespace

bool StandardReader::ReadValue(rapidjson::Value& out, rapidjson::Document::AllocatorType& alloc,
                               std::string* error) {
  uint8_t tag;
  if (!ReadByte(&tag)) return Fail(error, "reading value type: unexpected end of data");
  // depth_ counts the lists and maps now open, so a value inside 200 of them is refused.
  if (depth_ >= kMaxDepth) return Fail(error, "nesting too deep");
  const uint8_t* p = nullptr;
  size_t n;
  switch (tag) {
    case kNull:
      out.SetNull();
      return true;
    case kTrue:
      out.SetBool(true);
      return true;
    case kFalse:
      out.SetBool(false);
      return true;
    case kInt32:
      if (!Take(4, &p)) return Fail(error, "unexpected end of data");
      out.SetInt(Load<int32_t>(p));
      return true;
    case kInt64:
      if (!Take(8, &p)) return Fail(error, "unexpected end of data");
      // Tagged even when small; a bare 5 would be written back as int32.
      Tagged(out, "$int64", rapidjson::Value(Load<int64_t>(p)), alloc);
      return true;
    case kFloat64:
      if (!Align(8) || !Take(8, &p)) return Fail(error, "unexpected end of data");
      SetDouble(out, Load<double>(p), alloc);
      return true;
    case kString:
    case kBigInt:
    case kBytes: {
      if (!ReadSize(&n, error)) return Fail(error, "reading size: unexpected end of data");
      if (!Take(n, &p)) return Fail(error, "message corrupted: not enough bytes in buffer");
      if (tag == kString) {
        // Passing the allocator makes a copy, so the result does not depend on the message buffer.
        out.SetString(reinterpret_cast<const char*>(p), static_cast<rapidjson::SizeType>(n), alloc);
      } else if (tag == kBytes) {
        Tagged(out, "$bytes", rapidjson::Value(ToHex(p, n).c_str(), alloc), alloc);
      } else {
        std::string text(reinterpret_cast<const char*>(p), n);
        if (!IsHexNumber(text)) return Fail(error, "invalid binary encoding for bigint");
        Tagged(out, "$bigint", rapidjson::Value(text.c_str(), alloc), alloc);
      }
      return true;
    }
    case kInt32List:
    case kInt64List:
    case kFloat64List: {
      if (!ReadSize(&n, error)) return false;
      size_t width = tag == kInt32List ? 4 : 8;
      if (!Align(width)) return Fail(error, "unexpected end of data");
      // Dividing avoids overflow in n times width and rejects a false size before the list is
      // built. With 20 bytes left and width 8, n may be at most 2. It also guarantees that each
      // Take in the loop succeeds.
      if (n > (size_ - pos_) / width) return Fail(error, "unexpected end of data");
      rapidjson::Value list(rapidjson::kArrayType);
      for (size_t i = 0; i < n; ++i) {
        (void)Take(width, &p);
        rapidjson::Value e;
        if (tag == kInt32List)
          e.SetInt(Load<int32_t>(p));
        else if (tag == kInt64List)
          e.SetInt64(Load<int64_t>(p));
        else
          SetDouble(e, Load<double>(p), alloc);
        list.PushBack(e, alloc);
      }
      Tagged(out,
             tag == kInt32List   ? "$int32list"
             : tag == kInt64List ? "$int64list"
                                 : "$float64list",
             std::move(list), alloc);
      return true;
    }
    case kList: {
      if (!ReadSize(&n, error)) return false;
      out.SetArray();
      ++depth_;
      // No size check is needed first: each element uses at least one byte, so too large an n ends
      // in a failed read.
      for (size_t i = 0; i < n; ++i) {
        rapidjson::Value e;
        if (!ReadValue(e, alloc, error)) return false;
        out.PushBack(e, alloc);
      }
      --depth_;
      return true;
    }
    case kMap: {
      if (!ReadSize(&n, error)) return false;
      rapidjson::Value pairs(rapidjson::kArrayType);
      bool string_keys = true;
      ++depth_;
      for (size_t i = 0; i < n; ++i) {
        // The tag's position is kept because the decoded key no longer shows every kind directly.
        // The check below refuses bytes, typed lists, lists and maps as keys.
        size_t key_at = pos_;
        rapidjson::Value k, v;
        if (!ReadValue(k, alloc, error)) return false;
        uint8_t key_tag = data_[key_at];
        if (key_tag >= kBytes) return Fail(error, "invalid map key kind");
        if (!ReadValue(v, alloc, error)) return false;
        // A key starting with $ also forces the $map form, since a plain object with that lone key
        // would be taken as a tag when written.
        if (!k.IsString() || (k.GetStringLength() > 0 && k.GetString()[0] == '$'))
          string_keys = false;
        // A later entry with the same key wins.
        bool replaced = false;
        // The new value goes into the old pair, so the key keeps its first place: a:1, b:2, a:3
        // gives a:3, b:2.
        for (auto& old : pairs.GetArray()) {
          if (old[0] == k) {
            old[1] = v;
            replaced = true;
            break;
          }
        }
        if (replaced) continue;
        rapidjson::Value pair(rapidjson::kArrayType);
        pair.PushBack(k, alloc).PushBack(v, alloc);
        pairs.PushBack(pair, alloc);
      }
      --depth_;
      // An empty map has no key to clear the flag, so it becomes {}.
      if (string_keys) {
        out.SetObject();
        for (auto& pair : pairs.GetArray()) out.AddMember(pair[0], pair[1], alloc);
      } else {
        Tagged(out, "$map", std::move(pairs), alloc);
      }
      return true;
    }
    default:
      return Fail(error, "invalid message value type");
  }
}

}  // namespace standin
