#include "flutter/plugin/standard_codec.h"

#include <bit>
#include <cstring>
#include <limits>
#include <optional>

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

// First byte of a method reply: a success value follows, or an error's
// code, message and details.
constexpr uint8_t kEnvelopeSuccess = 0;
constexpr uint8_t kEnvelopeError = 1;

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

// Writes into a fixed buffer while the message fits; past its end it only
// only counts, so the caller can tell whether it fitted and, if not, how
// long the message is.
class BoundedSink {
 public:
  BoundedSink(uint8_t* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  size_t position() const { return pos_; }
  bool fitted() const { return pos_ <= capacity_; }
  void Byte(uint8_t b) {
    if (pos_ < capacity_) buffer_[pos_] = b;
    ++pos_;
  }
  void Append(const void* data, size_t n) {
    if (n != 0 && n <= capacity_ && pos_ <= capacity_ - n) std::memcpy(buffer_ + pos_, data, n);
    pos_ += n;
  }
  void Zeros(size_t n) {
    if (n <= capacity_ && pos_ <= capacity_ - n) std::memset(buffer_ + pos_, 0, n);
    pos_ += n;
  }

 private:
  uint8_t* buffer_;
  size_t capacity_;
  size_t pos_ = 0;
};

// Appends to a vector whose capacity the first pass has reserved; long
// messages only, whose bytes are mostly whole blocks copied at once.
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

// The writers return false after storing the reason in `error`; plain
// flags keep the per-value cost of the common, successful case low.
bool Fail(std::optional<Error>& error, Error reason) {
  error.emplace(std::move(reason));
  return false;
}

template <class Sink>
bool WriteSize(Sink& sink, std::optional<Error>& error, size_t size) {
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
    return Fail(error, Error("invalid size: too large"));
  }
  return true;
}

template <class Sink>
void WriteAlignment(Sink& sink, size_t width) {
  const size_t mod = sink.position() % width;
  if (mod != 0) sink.Zeros(width - mod);
}

template <class Sink, class T>
bool WriteTypedList(Sink& sink, std::optional<Error>& error, uint8_t tag, const std::vector<T>& v) {
  sink.Byte(tag);
  if (!WriteSize(sink, error, v.size())) return false;
  WriteAlignment(sink, sizeof(T));
  sink.Append(v.data(), v.size() * sizeof(T));
  return true;
}

template <class Sink>
bool WriteBytesWithSize(Sink& sink, std::optional<Error>& error, uint8_t tag, const void* data,
                        size_t n) {
  sink.Byte(tag);
  if (!WriteSize(sink, error, n)) return false;
  sink.Append(data, n);
  return true;
}

template <class Sink>
bool WriteValue(Sink& sink, std::optional<Error>& error, const CodecValue& value) {
  switch (value.kind()) {
    case CodecKind::kNull:
      sink.Byte(kTagNull);
      return true;
    case CodecKind::kBool:
      sink.Byte(value.Get<bool>() ? kTagTrue : kTagFalse);
      return true;
    case CodecKind::kInt32: {
      sink.Byte(kTagInt32);
      const int32_t v = value.Get<int32_t>();
      sink.Append(&v, 4);
      return true;
    }
    case CodecKind::kInt64: {
      sink.Byte(kTagInt64);
      const int64_t v = value.Get<int64_t>();
      sink.Append(&v, 8);
      return true;
    }
    case CodecKind::kBigInt: {
      const std::string& hex = value.Get<BigInt>().hex;
      std::string canonical = CanonicalHex(hex);
      if (canonical.empty()) return Fail(error, Error("invalid binary encoding for bigint"));
      return WriteBytesWithSize(sink, error, kTagBigInt, canonical.data(), canonical.size());
    }
    case CodecKind::kFloat64: {
      sink.Byte(kTagFloat64);
      WriteAlignment(sink, 8);
      const double v = value.Get<double>();
      sink.Append(&v, 8);
      return true;
    }
    case CodecKind::kString: {
      const std::string& s = value.Get<std::string>();
      return WriteBytesWithSize(sink, error, kTagString, s.data(), s.size());
    }
    case CodecKind::kByteList: {
      const auto& v = value.Get<std::vector<uint8_t>>();
      return WriteBytesWithSize(sink, error, kTagByteList, v.data(), v.size());
    }
    case CodecKind::kInt32List:
      return WriteTypedList(sink, error, kTagInt32List, value.Get<std::vector<int32_t>>());
    case CodecKind::kInt64List:
      return WriteTypedList(sink, error, kTagInt64List, value.Get<std::vector<int64_t>>());
    case CodecKind::kFloat64List:
      return WriteTypedList(sink, error, kTagFloat64List, value.Get<std::vector<double>>());
    case CodecKind::kList: {
      const CodecList& list = value.Get<CodecList>();
      sink.Byte(kTagList);
      if (!WriteSize(sink, error, list.size())) return false;
      for (const CodecValue& item : list)
        if (!WriteValue(sink, error, item)) return false;
      return true;
    }
    case CodecKind::kMap: {
      const CodecMap& map = value.Get<CodecMap>();
      sink.Byte(kTagMap);
      if (!WriteSize(sink, error, map.size())) return false;
      for (const auto& [k, v] : map) {
        // The other side could not read such a key back.
        if (!IsKeyKind(k.kind())) {
          return Fail(error, MessageTypeError(std::string("type ") + KindName(k.kind()) +
                                              " (map key) is not supported by StandardMessageCodec")
                                 .ToError());
        }
        if (!WriteValue(sink, error, k)) return false;
        if (!WriteValue(sink, error, v)) return false;
      }
      return true;
    }
    case CodecKind::kJson:
      break;
  }
  return Fail(error, MessageTypeError(std::string("type ") + KindName(value.kind()) +
                                      " is not supported by StandardMessageCodec")
                         .ToError());
}

// Messages up to this size (nearly every method call and reply) are written
// in one pass into a buffer on the stack and copied out once; longer ones
// are measured first and then written straight into their final buffer.
constexpr size_t kStackMessageBytes = 2048;

// WriteValue, wrapping a failure's reason in `words` when given.
template <class Sink>
bool WriteWrapped(Sink& sink, std::optional<Error>& error, const CodecValue& value,
                  const char* words) {
  if (WriteValue(sink, error, value)) return true;
  if (words != nullptr) error = error->Wrap(words);
  return false;
}

// A plain string written as a string value, as CodecValue(text) would be,
// without copying the text into one first.
template <class Sink>
bool WriteString(Sink& sink, std::optional<Error>& error, std::string_view text,
                 const char* words) {
  if (WriteBytesWithSize(sink, error, kTagString, text.data(), text.size())) return true;
  if (words != nullptr) error = error->Wrap(words);
  return false;
}

// Runs `write(sink, error)` (false: failed, reason in `error`) to build one
// message in an exactly sized buffer: one allocation per message. `write`
// must write the same bytes each time it is called.
template <class WriteFn>
Result<Bytes> WriteMessage(WriteFn&& write) {
  uint8_t stack[kStackMessageBytes];
  BoundedSink first(stack, sizeof stack);
  std::optional<Error> error;
  if (!write(first, error)) return std::move(*error);
  if (first.fitted()) return Bytes(stack, stack + first.position());

  // Too long for the stack: the first pass has measured it, and accepted it.
  Bytes out;
  out.reserve(first.position());
  VectorSink sink(out);
  (void)write(sink, error);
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
          // A repeated key keeps the later value. Keys usually arrive in
          // the map's own order (the writer sends them so), hence the hint.
          map.insert_or_assign(map.end(), std::move(key), std::move(value));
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
  return WriteMessage([&](auto& sink, std::optional<Error>& error) {
    return WriteWrapped(sink, error, message, "failed to encode message");
  });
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
  return WriteMessage([&](auto& sink, std::optional<Error>& error) {
    return WriteString(sink, error, call.method, "failed writing methodcall method name") &&
           WriteWrapped(sink, error, call.arguments, "failed writing methodcall arguments");
  });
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
  return WriteMessage([&](auto& sink, std::optional<Error>& error) {
    sink.Byte(kEnvelopeSuccess);
    return WriteValue(sink, error, result);
  });
}

Result<Bytes> StandardMethodCodec::EncodeErrorEnvelope(std::string_view code,
                                                       std::string_view message,
                                                       const CodecValue& details) const {
  return WriteMessage([&](auto& sink, std::optional<Error>& error) {
    sink.Byte(kEnvelopeError);
    return WriteString(sink, error, code, nullptr) && WriteString(sink, error, message, nullptr) &&
           WriteValue(sink, error, details);
  });
}

Result<CodecValue> StandardMethodCodec::DecodeEnvelope(ByteView envelope) const {
  Reader reader(envelope);
  auto flag = reader.ReadByte();
  if (!flag.ok()) return flag.error().Wrap("failed reading envelope flag");
  if (*flag == kEnvelopeSuccess) {
    auto result = reader.ReadValue(0);
    if (!result.ok()) return result.error().Wrap("failed to decode result");
    return result;
  }
  if (*flag != kEnvelopeError) return Error("unknown envelope flag");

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
