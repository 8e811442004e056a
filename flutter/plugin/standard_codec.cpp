#include "flutter/plugin/standard_codec.h"

#include <bit>
#include <cstring>
#include <limits>

#include "flutter/plugin/flutter_error.h"

namespace deskhost::plugin {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the wire form is little-endian and copied as is");

enum Tag : uint8_t {
  kTagNull = 0,
  kTagTrue = 1,
  kTagFalse = 2,
  kTagInt32 = 3,
  kTagInt64 = 4,
  kTagBigInt = 5,
  kTagFloat64 = 6,
  kTagString = 7,
  kTagByteList = 8,
  kTagInt32List = 9,
  kTagInt64List = 10,
  kTagFloat64List = 11,
  kTagList = 12,
  kTagMap = 13,
};

// Deeper nesting is refused so that hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 512;

const char kNotEnoughBytes[] = "message corrupted: not enough bytes in buffer";

// Canonical form of base-16 text: optional "-", lower-case digits, no leading
// zeros. Empty when `text` is not an optional sign and one or more hex digits.
std::string CanonicalHex(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return {};
  std::string digits;
  digits.reserve(text.size() + 1);
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c >= 'a' && c <= 'f') {
      digits += c;
    } else if (c >= 'A' && c <= 'F') {
      digits += static_cast<char>(c - 'A' + 'a');
    } else {
      return {};
    }
  }
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  if (negative) digits.insert(digits.begin(), '-');
  return digits;
}

bool IsKeyKind(CodecKind kind) {
  switch (kind) {
    case CodecKind::kNull:
    case CodecKind::kBool:
    case CodecKind::kInt32:
    case CodecKind::kInt64:
    case CodecKind::kBigInt:
    case CodecKind::kFloat64:
    case CodecKind::kString:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------- writing

// Counts bytes; the first pass, so the real write allocates once.
class SizeSink {
 public:
  size_t position() const { return pos_; }
  void Byte(uint8_t) { ++pos_; }
  void Append(const void*, size_t n) { pos_ += n; }
  void Zeros(size_t n) { pos_ += n; }

 private:
  size_t pos_ = 0;
};

class VectorSink {
 public:
  explicit VectorSink(Bytes& out) : out_(out) {}
  size_t position() const { return out_.size(); }
  void Byte(uint8_t b) { out_.push_back(b); }
  void Append(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
  }
  void Zeros(size_t n) { out_.insert(out_.end(), n, 0); }

 private:
  Bytes& out_;
};

template <class Sink>
Status WriteSize(Sink& sink, size_t size) {
  if (size < 254) {
    sink.Byte(static_cast<uint8_t>(size));
  } else if (size <= 0xFFFF) {
    sink.Byte(254);
    const uint16_t v = static_cast<uint16_t>(size);
    sink.Append(&v, 2);
  } else if (size <= std::numeric_limits<uint32_t>::max()) {
    sink.Byte(255);
    const uint32_t v = static_cast<uint32_t>(size);
    sink.Append(&v, 4);
  } else {
    return Error("invalid size: too large");
  }
  return Ok();
}

template <class Sink>
void WriteAlignment(Sink& sink, size_t width) {
  const size_t mod = sink.position() % width;
  if (mod != 0) sink.Zeros(width - mod);
}

template <class Sink, class T>
Status WriteTypedList(Sink& sink, uint8_t tag, const std::vector<T>& v) {
  sink.Byte(tag);
  DESKHOST_TRY(WriteSize(sink, v.size()));
  WriteAlignment(sink, sizeof(T));
  sink.Append(v.data(), v.size() * sizeof(T));
  return Ok();
}

template <class Sink>
Status WriteBytesWithSize(Sink& sink, uint8_t tag, const void* data, size_t n) {
  sink.Byte(tag);
  DESKHOST_TRY(WriteSize(sink, n));
  sink.Append(data, n);
  return Ok();
}

template <class Sink>
Status WriteValue(Sink& sink, const CodecValue& value) {
  switch (value.kind()) {
    case CodecKind::kNull:
      sink.Byte(kTagNull);
      return Ok();
    case CodecKind::kBool:
      sink.Byte(value.Get<bool>() ? kTagTrue : kTagFalse);
      return Ok();
    case CodecKind::kInt32: {
      sink.Byte(kTagInt32);
      const int32_t v = value.Get<int32_t>();
      sink.Append(&v, 4);
      return Ok();
    }
    case CodecKind::kInt64: {
      sink.Byte(kTagInt64);
      const int64_t v = value.Get<int64_t>();
      sink.Append(&v, 8);
      return Ok();
    }
    case CodecKind::kBigInt: {
      const std::string& hex = value.Get<BigInt>().hex;
      std::string canonical = CanonicalHex(hex);
      if (canonical.empty()) return Error("invalid binary encoding for bigint");
      return WriteBytesWithSize(sink, kTagBigInt, canonical.data(), canonical.size());
    }
    case CodecKind::kFloat64: {
      sink.Byte(kTagFloat64);
      WriteAlignment(sink, 8);
      const double v = value.Get<double>();
      sink.Append(&v, 8);
      return Ok();
    }
    case CodecKind::kString: {
      const std::string& s = value.Get<std::string>();
      return WriteBytesWithSize(sink, kTagString, s.data(), s.size());
    }
    case CodecKind::kByteList: {
      const auto& v = value.Get<std::vector<uint8_t>>();
      return WriteBytesWithSize(sink, kTagByteList, v.data(), v.size());
    }
    case CodecKind::kInt32List:
      return WriteTypedList(sink, kTagInt32List, value.Get<std::vector<int32_t>>());
    case CodecKind::kInt64List:
      return WriteTypedList(sink, kTagInt64List, value.Get<std::vector<int64_t>>());
    case CodecKind::kFloat64List:
      return WriteTypedList(sink, kTagFloat64List, value.Get<std::vector<double>>());
    case CodecKind::kList: {
      const CodecList& list = value.Get<CodecList>();
      sink.Byte(kTagList);
      DESKHOST_TRY(WriteSize(sink, list.size()));
      for (const CodecValue& item : list) DESKHOST_TRY(WriteValue(sink, item));
      return Ok();
    }
    case CodecKind::kMap: {
      const CodecMap& map = value.Get<CodecMap>();
      sink.Byte(kTagMap);
      DESKHOST_TRY(WriteSize(sink, map.size()));
      for (const auto& [k, v] : map) {
        // The other side could not read such a key back.
        if (!IsKeyKind(k.kind())) {
          return MessageTypeError(std::string("type ") + KindName(k.kind()) +
                                  " (map key) is not supported by StandardMessageCodec")
              .ToError();
        }
        DESKHOST_TRY(WriteValue(sink, k));
        DESKHOST_TRY(WriteValue(sink, v));
      }
      return Ok();
    }
    case CodecKind::kJson:
      break;
  }
  return MessageTypeError(std::string("type ") + KindName(value.kind()) +
                          " is not supported by StandardMessageCodec")
      .ToError();
}

// Writes a message made of a prefix of raw bytes and `values` in order into
// one exactly sized buffer. `fail_words[i]` wraps the error of values[i]
// (nullptr: returned as is).
Result<Bytes> WriteAll(std::initializer_list<uint8_t> prefix,
                       std::initializer_list<const CodecValue*> values,
                       std::initializer_list<const char*> fail_words) {
  SizeSink sizer;
  for (uint8_t b : prefix) sizer.Byte(b);
  auto word = fail_words.begin();
  for (const CodecValue* v : values) {
    Status s = WriteValue(sizer, *v);
    if (!s.ok()) return *word != nullptr ? s.error().Wrap(*word) : std::move(s).error();
    ++word;
  }
  Bytes out;
  out.reserve(sizer.position());
  VectorSink sink(out);
  for (uint8_t b : prefix) sink.Byte(b);
  for (const CodecValue* v : values) {
    // The sizing pass has already accepted every value.
    (void)WriteValue(sink, *v);
  }
  return out;
}

// ---------------------------------------------------------------- reading

class Reader {
 public:
  explicit Reader(ByteView data) : p_(data.data()), size_(data.size()) {}

  size_t remaining() const { return size_ - pos_; }

  Result<uint8_t> ReadByte() {
    if (pos_ >= size_) return Error::EndOfData();
    return p_[pos_++];
  }

  // Copies exactly n bytes: "EOF" when none remain, "unexpected EOF" when
  // fewer than n do (the rest is consumed, as a stream read would).
  Status ReadExact(void* out, size_t n) {
    if (n == 0) return Ok();
    if (remaining() == 0) return Error::EndOfData();
    if (remaining() < n) {
      pos_ = size_;
      return Error::UnexpectedEndOfData();
    }
    std::memcpy(out, p_ + pos_, n);
    pos_ += n;
    return Ok();
  }

  // Checks that n bytes remain, as ReadExact would, without copying.
  Result<const uint8_t*> Take(size_t n) {
    if (n == 0) return p_ + pos_;
    if (remaining() == 0) return Error::EndOfData();
    if (remaining() < n) {
      pos_ = size_;
      return Error::UnexpectedEndOfData();
    }
    const uint8_t* at = p_ + pos_;
    pos_ += n;
    return at;
  }

  // Skips padding up to a multiple of `width`, counted from byte 0.
  void Align(size_t width) {
    const size_t mod = pos_ % width;
    if (mod != 0) pos_ = std::min(size_, pos_ + (width - mod));
  }

  Result<size_t> ReadSize() {
    DESKHOST_ASSIGN_OR_RETURN(uint8_t first, ReadByte());
    if (first < 254) return static_cast<size_t>(first);
    if (first == 254) {
      uint16_t v = 0;
      DESKHOST_TRY(ReadExact(&v, 2));
      return static_cast<size_t>(v);
    }
    uint32_t v = 0;
    DESKHOST_TRY(ReadExact(&v, 4));
    return static_cast<size_t>(v);
  }

  // A size-prefixed byte string (string, byte list, big integer text).
  Result<std::string_view> ReadByteString() {
    DESKHOST_ASSIGN_OR_WRAP(size_t n, ReadSize(), "reading size");
    // Out of data, in the words the other side's codec uses.
    if (remaining() < n) return Error(kNotEnoughBytes, ErrorKind::kUnexpectedEndOfData);
    std::string_view out(reinterpret_cast<const char*>(p_ + pos_), n);
    pos_ += n;
    return out;
  }

  template <class T>
  Result<CodecValue> ReadTypedList() {
    DESKHOST_ASSIGN_OR_RETURN(size_t count, ReadSize());
    Align(sizeof(T));
    // Checked before allocating: the count comes from the sender.
    DESKHOST_ASSIGN_OR_RETURN(const uint8_t* at, Take(count * sizeof(T)));
    std::vector<T> v;
    if (reinterpret_cast<uintptr_t>(at) % alignof(T) == 0) {
      // One copy without zero-filling first; the usual case, since elements
      // sit at aligned offsets and buffers start aligned.
      const T* first = reinterpret_cast<const T*>(at);
      v.assign(first, first + count);
    } else {
      v.resize(count);
      if (count != 0) std::memcpy(v.data(), at, count * sizeof(T));
    }
    return CodecValue(std::move(v));
  }

  Result<CodecValue> ReadValue(int depth) {
    auto tag_or = ReadByte();
    if (!tag_or.ok()) return tag_or.error().Wrap("reading value type");
    switch (*tag_or) {
      case kTagNull:
        return CodecValue();
      case kTagTrue:
        return CodecValue(true);
      case kTagFalse:
        return CodecValue(false);
      case kTagInt32: {
        int32_t v = 0;
        DESKHOST_TRY(ReadExact(&v, 4));
        return CodecValue(v);
      }
      case kTagInt64: {
        int64_t v = 0;
        DESKHOST_TRY(ReadExact(&v, 8));
        return CodecValue(v);
      }
      case kTagBigInt: {
        DESKHOST_ASSIGN_OR_WRAP(std::string_view text, ReadByteString(),
                                "reading byte slice for bigint");
        std::string hex = CanonicalHex(text);
        if (hex.empty()) return Error("invalid binary encoding for bigint");
        return CodecValue(BigInt{std::move(hex)});
      }
      case kTagFloat64: {
        Align(8);
        double v = 0;
        DESKHOST_TRY(ReadExact(&v, 8));
        return CodecValue(v);
      }
      case kTagString: {
        DESKHOST_ASSIGN_OR_WRAP(std::string_view text, ReadByteString(),
                                "reading byte slice for string");
        return CodecValue(std::string(text));
      }
      case kTagByteList: {
        DESKHOST_ASSIGN_OR_RETURN(std::string_view bytes, ReadByteString());
        const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
        return CodecValue(std::vector<uint8_t>(b, b + bytes.size()));
      }
      case kTagInt32List:
        return ReadTypedList<int32_t>();
      case kTagInt64List:
        return ReadTypedList<int64_t>();
      case kTagFloat64List:
        return ReadTypedList<double>();
      case kTagList: {
        if (depth >= kMaxDepth) return Error("message nested too deeply");
        DESKHOST_ASSIGN_OR_RETURN(size_t count, ReadSize());
        CodecList list;
        // Every element takes at least one byte: never reserve beyond that.
        list.reserve(std::min(count, remaining()));
        for (size_t i = 0; i < count; ++i) {
          DESKHOST_ASSIGN_OR_RETURN(CodecValue item, ReadValue(depth + 1));
          list.push_back(std::move(item));
        }
        return CodecValue(std::move(list));
      }
      case kTagMap: {
        if (depth >= kMaxDepth) return Error("message nested too deeply");
        DESKHOST_ASSIGN_OR_RETURN(size_t count, ReadSize());
        CodecMap map;
        for (size_t i = 0; i < count; ++i) {
          DESKHOST_ASSIGN_OR_RETURN(CodecValue key, ReadValue(depth + 1));
          if (!IsKeyKind(key.kind())) {
            return Error(std::string("invalid map key type: ") + KindName(key.kind()));
          }
          DESKHOST_ASSIGN_OR_RETURN(CodecValue value, ReadValue(depth + 1));
          // A repeated key keeps the later value.
          map.insert_or_assign(std::move(key), std::move(value));
        }
        return CodecValue(std::move(map));
      }
      default:
        return Error("invalid message value type");
    }
  }

 private:
  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

// ------------------------------------------------------ StandardMessageCodec

std::shared_ptr<const StandardMessageCodec> StandardMessageCodec::Shared() {
  static const auto codec = std::make_shared<const StandardMessageCodec>();
  return codec;
}

Result<Bytes> StandardMessageCodec::EncodeMessage(const CodecValue& message) const {
  return WriteAll({}, {&message}, {"failed to encode message"});
}

Result<CodecValue> StandardMessageCodec::DecodeMessage(ByteView message) const {
  Reader reader(message);
  auto value = reader.ReadValue(0);
  if (!value.ok()) return value.error().Wrap("failed to decode data to message");
  return value;
}

// ------------------------------------------------------- StandardMethodCodec

std::shared_ptr<const StandardMethodCodec> StandardMethodCodec::Shared() {
  static const auto codec = std::make_shared<const StandardMethodCodec>();
  return codec;
}

Result<Bytes> StandardMethodCodec::EncodeMethodCall(const MethodCall& call) const {
  // The name is a plain string value and cannot fail to encode on its own;
  // its words stay for an oversized name.
  const CodecValue name(call.method);
  return WriteAll({}, {&name, &call.arguments},
                  {"failed writing methodcall method name", "failed writing methodcall arguments"});
}

Result<MethodCall> StandardMethodCodec::DecodeMethodCall(ByteView message) const {
  Reader reader(message);
  auto name = reader.ReadValue(0);
  if (!name.ok()) return name.error().Wrap("failed to decode method name");
  std::string* method = name->GetIf<std::string>();
  if (method == nullptr) return Error("decoded method name is not a string");
  auto args = reader.ReadValue(0);
  if (!args.ok()) return args.error().Wrap("failed decoding method arguments");
  return MethodCall(std::move(*method), std::move(args).value());
}

Result<Bytes> StandardMethodCodec::EncodeSuccessEnvelope(const CodecValue& result) const {
  return WriteAll({0}, {&result}, {nullptr});
}

Result<Bytes> StandardMethodCodec::EncodeErrorEnvelope(std::string_view code,
                                                       std::string_view message,
                                                       const CodecValue& details) const {
  const CodecValue c(code), m(message);
  return WriteAll({1}, {&c, &m, &details}, {nullptr, nullptr, nullptr});
}

Result<CodecValue> StandardMethodCodec::DecodeEnvelope(ByteView envelope) const {
  Reader reader(envelope);
  auto flag = reader.ReadByte();
  if (!flag.ok()) return flag.error().Wrap("failed reading envelope flag");
  if (*flag == 0) {
    auto result = reader.ReadValue(0);
    if (!result.ok()) return result.error().Wrap("failed to decode result");
    return result;
  }
  if (*flag != 1) return Error("unknown envelope flag");

  auto code = reader.ReadValue(0);
  if (!code.ok()) return code.error().Wrap("failed to decode error code");
  if (!code->Is<std::string>()) return Error("decoded error code is not a string");
  auto message = reader.ReadValue(0);
  if (!message.ok()) return message.error().Wrap("failed to decode error message");
  std::string message_text;
  if (auto* s = message->GetIf<std::string>()) {
    message_text = std::move(*s);
  } else if (!message->IsNull()) {
    return Error("decoded error message is not a string");
  }
  auto details = reader.ReadValue(0);
  if (!details.ok()) return details.error().Wrap("failed to decode error details");
  return FlutterError(std::move(code->Get<std::string>()), std::move(message_text),
                      std::move(details).value())
      .ToError();
}

}  // namespace deskhost::plugin
