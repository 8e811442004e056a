// Test helper: plays the Flutter application on an in-memory messenger —
// one method call on a channel and its decoded reply, and the method calls
// the host sent back.
//
// Threads: the test's thread; CallMethod blocks until the reply arrives or
// the messenger gives up on it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flutter/plugin/codec_value.h"
#include "flutter/plugin/flutter_error.h"
#include "flutter/plugin/method_call.h"
#include "flutter/plugin/standard_codec.h"
#include "flutter/plugin/testing/in_memory_messenger.h"

namespace deskhost::testing {

// What the application sees: a value, an error reply, or no reply.
struct Reply {
  bool replied = false;
  bool is_error = false;
  plugin::CodecValue value;
  std::string error_code, error_message;
};

// Calls `method` with `args` on `channel` through the standard method codec.
// A reply that is neither a value nor an error envelope fails the test.
inline Reply CallMethod(InMemoryMessenger& messenger, const std::string& channel,
                        const std::string& method, plugin::CodecValue args) {
  const auto& codec = *plugin::StandardMethodCodec::Shared();
  auto bytes = codec.EncodeMethodCall(plugin::MethodCall(method, std::move(args)));
  EXPECT_TRUE(bytes.ok());
  auto delivery = messenger.Deliver(channel, *bytes);
  Reply reply;
  if (!delivery.reply->Wait() || !delivery.reply->bytes()) return reply;
  reply.replied = true;
  auto decoded = codec.DecodeEnvelope(*delivery.reply->bytes());
  if (decoded.ok()) {
    reply.value = *decoded;
  } else if (const auto* fe = decoded.error().As<plugin::FlutterError>()) {
    reply.is_error = true;
    reply.error_code = fe->Code();
    reply.error_message = fe->Message();
  } else {
    ADD_FAILURE() << "undecodable reply to " << method << ": " << decoded.error().Text();
  }
  return reply;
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
