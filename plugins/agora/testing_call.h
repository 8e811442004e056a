// Test helper: plays the Flutter application on an in-memory messenger —
// one method call on a channel and its decoded reply.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "flutter/plugin/codec_value.h"
#include "flutter/plugin/flutter_error.h"
#include "flutter/plugin/standard_codec.h"
#include "flutter/plugin/testing/in_memory_messenger.h"

namespace lumora::plugins::agora::testing {

// What the application sees: a value, an error's message, or no reply.
struct Reply {
  bool replied = false;
  bool is_error = false;
  deskhost::plugin::CodecValue value;
  std::string error_code, error_message;
};

inline Reply CallMethod(deskhost::testing::InMemoryMessenger& messenger, const std::string& channel,
                        const std::string& method, deskhost::plugin::CodecValue args) {
  const auto& codec = *deskhost::plugin::StandardMethodCodec::Shared();
  auto bytes = codec.EncodeMethodCall(deskhost::plugin::MethodCall(method, std::move(args)));
  EXPECT_TRUE(bytes.ok());
  auto delivery = messenger.Deliver(channel, *bytes);
  Reply reply;
  if (!delivery.reply->Wait() || !delivery.reply->bytes()) return reply;
  reply.replied = true;
  auto decoded = codec.DecodeEnvelope(*delivery.reply->bytes());
  if (decoded.ok()) {
    reply.value = *decoded;
  } else if (const auto* fe = decoded.error().As<deskhost::plugin::FlutterError>()) {
    reply.is_error = true;
    reply.error_code = fe->Code();
    reply.error_message = fe->Message();
  } else {
    ADD_FAILURE() << "undecodable reply to " << method << ": " << decoded.error().Text();
  }
  return reply;
}

// A messenger that never delivers anything, for the rest of the process. The
// plugin keeps its channels for the process; re-initialising it on this one
// at the end of a test ends the test messenger's channels (and joins their
// tasks) before that messenger goes away.
inline deskhost::testing::InMemoryMessenger& ParkingMessenger() {
  static auto* messenger = new deskhost::testing::InMemoryMessenger();
  return *messenger;
}

}  // namespace lumora::plugins::agora::testing
