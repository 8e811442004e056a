#pragma once
// Reading a method call's arguments by key with the exact kind a method
// expects. A wrong shape throws `ArgumentError`, which the plugins' guards
// report. Any thread; the returned references live as long as `args`.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "flutter/plugin/codec_value.h"

namespace deskhost::plugin {

class ArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The member `key` of the argument map.
inline const CodecValue& argument(const CodecValue& args, const char* key) {
  if (!args.Is<CodecMap>()) {
    throw ArgumentError(std::string("arguments are ") + KindName(args.kind()) + ", not a map");
  }
  const CodecValue* v = args.Find(key);
  if (v == nullptr) throw ArgumentError(std::string("argument \"") + key + "\" is missing");
  return *v;
}

// The member `key`, which must be of kind `kind` (held as T).
template <typename T>
const T& argumentOf(const CodecValue& args, const char* key, CodecKind kind) {
  const CodecValue& v = argument(args, key);
  if (!v.Is<T>()) {
    throw ArgumentError(std::string("argument \"") + key + "\" is " + KindName(v.kind()) +
                        ", not " + KindName(kind));
  }
  return v.Get<T>();
}

inline const std::string& stringArg(const CodecValue& args, const char* key) {
  return argumentOf<std::string>(args, key, CodecKind::kString);
}
inline int32_t intArg(const CodecValue& args, const char* key) {
  return argumentOf<int32_t>(args, key, CodecKind::kInt32);
}

}  // namespace deskhost::plugin
