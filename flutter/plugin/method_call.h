#pragma once

#include <string>
#include <utility>

#include "flutter/plugin/codec_value.h"

namespace deskhost::plugin {

struct MethodCall {
  std::string method;
  // Under the JSON method codec this is JsonText holding the raw "args" text.
  CodecValue arguments;

  MethodCall() = default;
  MethodCall(std::string m, CodecValue args = CodecValue())
      : method(std::move(m)), arguments(std::move(args)) {}
};

}  // namespace deskhost::plugin
