// Calls a plugin's method through an InMemoryMessenger as the Flutter
// application would, for plugin tests, and reads the reply.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "flutter/plugin/codec_value.h"
#include "flutter/plugin/flutter_error.h"
#include "flutter/plugin/standard_codec.h"
#include "flutter/plugin/testing/in_memory_messenger.h"

namespace deskhost::host_services::testing {

struct CallOutcome {
  bool replied = false;                       // false: no reply bytes were sent
  std::optional<plugin::CodecValue> value;    // a success envelope
  std::optional<plugin::FlutterError> error;  // an error envelope
};

// Sends `method` with `args` on `channel` (standard method codec) and waits
// up to `limit` for the reply.
inline CallOutcome CallMethod(deskhost::testing::InMemoryMessenger& messenger,
                              const std::string& channel, const std::string& method,
                              plugin::CodecValue args = plugin::CodecValue(),
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto& codec = *plugin::StandardMethodCodec::Shared();
  Result<std::vector<uint8_t>> bytes = codec.EncodeMethodCall({method, std::move(args)});
  CallOutcome out;
  EXPECT_TRUE(bytes.ok());
  if (!bytes.ok()) return out;
  auto delivery = messenger.Deliver(channel, *bytes);
  EXPECT_TRUE(delivery.had_handler) << channel;
  if (!delivery.reply->Wait(limit)) {
    ADD_FAILURE() << method << ": no reply within the limit";
    return out;
  }
  std::optional<std::vector<uint8_t>> reply = delivery.reply->bytes();
  if (!reply.has_value() || reply->empty()) return out;
  out.replied = true;
  Result<plugin::CodecValue> decoded = codec.DecodeEnvelope(*reply);
  if (decoded.ok()) {
    out.value = *decoded;
  } else if (const auto* fe = decoded.error().As<plugin::FlutterError>()) {
    out.error = *fe;
  } else {
    ADD_FAILURE() << method << ": undecodable reply: " << decoded.error();
  }
  return out;
}

}  // namespace deskhost::host_services::testing
