// Test helper: plays the Flutter application on an in-memory messenger —
// one method call on a channel and its decoded reply, and the method calls
// the host sent back.
//
// Threads: the test's thread; CallMethod blocks until the reply arrives, the
// messenger gives up on it, or the limit passes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "flutter/plugin/codec_value.h"
#include "flutter/plugin/flutter_error.h"
#include "flutter/plugin/method_call.h"
#include "flutter/plugin/standard_codec.h"
#include "flutter/plugin/testing/in_memory_messenger.h"

namespace deskhost::testing {

// What the application sees: a value, an error reply, or no reply.
struct CallOutcome {
  bool replied = false;                       // false: no reply bytes were sent
  std::optional<plugin::CodecValue> value;    // a success envelope
  std::optional<plugin::FlutterError> error;  // an error envelope
};

// Calls `method` with `args` on `channel` through the standard method codec
// and waits up to `limit` for the reply. A channel without a handler, no
// reply within the limit, or a reply that is neither a value nor an error
// envelope fails the test.
inline CallOutcome CallMethod(InMemoryMessenger& messenger, const std::string& channel,
                              const std::string& method,
                              plugin::CodecValue args = plugin::CodecValue(),
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto& codec = *plugin::StandardMethodCodec::Shared();
  Result<std::vector<uint8_t>> bytes =
      codec.EncodeMethodCall(plugin::MethodCall(method, std::move(args)));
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

// The method calls the host sent on `channel`, oldest first.
inline std::vector<plugin::MethodCall> SentCalls(InMemoryMessenger& messenger,
                                                 const std::string& channel) {
  std::vector<plugin::MethodCall> calls;
  for (const auto& sent : messenger.sent()) {
    if (sent.channel != channel) continue;
    auto call = plugin::StandardMethodCodec::Shared()->DecodeMethodCall(sent.bytes);
    EXPECT_TRUE(call.ok());
    if (call.ok()) calls.push_back(*call);
  }
  return calls;
}

// A messenger that never delivers anything, for the rest of the process. A
// plugin keeps its channels for the process; re-initialising it on this one
// at the end of a test ends the test messenger's channels (and joins their
// tasks) before that messenger goes away.
inline InMemoryMessenger& ParkingMessenger() {
  static auto* messenger = new InMemoryMessenger();
  return *messenger;
}

}  // namespace deskhost::testing
