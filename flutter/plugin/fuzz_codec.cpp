// Every input ends in a value or an error; a decoded standard message also
// survives a round trip unchanged.

#include <cstdint>
#include <cstdlib>

#include "flutter/plugin/json_method_codec.h"
#include "flutter/plugin/standard_codec.h"

using namespace deskhost::plugin;

// The first byte picks the decoder and the rest is its input: a first byte of 7 gives 7 % 5 = 2,
// the standard envelope decoder. Empty input has no such byte and is skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView input(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto value = StandardMessageCodec::Shared()->DecodeMessage(input);
      if (value.ok()) {
        auto bytes = StandardMessageCodec::Shared()->EncodeMessage(*value);
        if (!bytes.ok()) std::abort();
        auto again = StandardMessageCodec::Shared()->DecodeMessage(*bytes);
        // Compares values, not bytes. CodecValue treats all NaNs as equal, so a decoded NaN does
        // not abort here.
        if (!again.ok() || !(*again == *value)) std::abort();
      }
      break;
    }
    case 1:
      (void)StandardMethodCodec::Shared()->DecodeMethodCall(input);
      break;
    case 2:
      (void)StandardMethodCodec::Shared()->DecodeEnvelope(input);
      break;
    case 3:
      (void)JSONMethodCodec::Shared()->DecodeMethodCall(input);
      break;
    case 4:
      (void)JSONMethodCodec::Shared()->DecodeEnvelope(input);
      break;
  }
  return 0;
}
