// The standard platform-channel value encoding, written from and read into
// "typed JSON": plain JSON for null, bools, strings, int32 (integers that
// fit), float64 (JSON numbers with a fraction), lists and string-keyed maps,
// and one-member tagged objects for the rest:
//   {"$int32":n} {"$int64":n} {"$float64":x|"nan"|"inf"|"-inf"}
//   {"$bigint":"-ff"} {"$bytes":"hex"} {"$int32list":[..]}
//   {"$int64list":[..]} {"$float64list":[..]} {"$map":[[key,value],..]}
// Decoding writes int64 values, bigints, bytes, typed lists and maps with
// keys that are not strings in the tagged forms, so a transcript keeps the
// exact kind the host sent.
#ifndef STANDIN_FLUTTER_ENGINE_STANDARD_CODEC_H_
#define STANDIN_FLUTTER_ENGINE_STANDARD_CODEC_H_

#include <rapidjson/document.h>

#include <string>

#include "bytes.h"

namespace standin {

// Appends one value; alignment counts from the start of `out`.
[[nodiscard]] bool WriteStandardValue(const rapidjson::Value& value, Bytes& out,
                                      std::string* error);

// Reads values from a message; alignment counts from the message's byte 0.
class StandardReader {
 public:
  StandardReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool ReadValue(rapidjson::Value& out, rapidjson::Document::AllocatorType& alloc,
                               std::string* error);
  [[nodiscard]] bool ReadByte(uint8_t* out);
  size_t position() const { return pos_; }

 private:
  bool ReadSize(size_t* out, std::string* error);
  bool Align(size_t width);
  bool Take(size_t n, const uint8_t** out);

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace standin

#endif
