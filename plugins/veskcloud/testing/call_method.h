// Test helper: plays the Flutter application on an in-memory messenger —
// one method call on a channel and its decoded reply, and the method calls
// the host sent back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flutter/plugin/codec_value.h"
#include "flutter/plugin/method_call.h"
#include "flutter/plugin/standard_codec.h"
#include "flutter/plugin/testing/in_memory_messenger.h"

namespace lumora::plugins::veskcloud::testing {

// What the application sees: a value, or an error, or no reply.
struct Reply {
  bool replied = false;
  bool is_error = false;
  deskhost::plugin::CodecValue value;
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
  } else {
    reply.is_error = true;
  }
  return reply;
}

// The method calls the host sent on `channel`, oldest first.
inline std::vector<deskhost::plugin::MethodCall> SentCalls(
    deskhost::testing::InMemoryMessenger& messenger, const std::string& channel) {
  std::vector<deskhost::plugin::MethodCall> calls;
  for (const auto& sent : messenger.sent()) {
    if (sent.channel != channel) continue;
    auto call = deskhost::plugin::StandardMethodCodec::Shared()->DecodeMethodCall(sent.bytes);
    EXPECT_TRUE(call.ok());
    if (call.ok()) calls.push_back(*call);
  }
  return calls;
}

// A messenger that never delivers anything, for the rest of the process. The
// plugin keeps its channel for the process; re-initialising it on this one
// at the end of a test ends the test messenger's channel (and joins its
// tasks) before that messenger goes away.
inline deskhost::testing::InMemoryMessenger& ParkingMessenger() {
  static auto* messenger = new deskhost::testing::InMemoryMessenger();
  return *messenger;
}

}  // namespace lumora::plugins::veskcloud::testing
