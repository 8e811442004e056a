// Fuzz helper: plays the Flutter application sending arbitrary bytes as one
// message on a plugin's method channel, as the engine would hand them over.
// Every message must be answered exactly once and soon, whatever it holds.
//
// Threads: the fuzzer's thread; blocks until the reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "flutter/plugin/method_call.h"
#include "flutter/plugin/standard_codec.h"
#include "flutter/plugin/testing/in_memory_messenger.h"

namespace deskhost::testing {

// Longer than any handler of a fake library needs; a handler that has not
// answered by then never will.
inline constexpr std::chrono::seconds kFuzzReplyLimit{5};

// Delivers `data` on `channel` unless it decodes as a call of one of
// `skipped` (methods with effects outside the process: launching programs,
// opening windows).
inline void DeliverFuzzedCall(InMemoryMessenger& messenger, const std::string& channel,
                              const uint8_t* data, size_t size,
                              std::initializer_list<std::string_view> skipped = {}) {
  std::vector<uint8_t> bytes(data, data + size);
  if (skipped.size() != 0) {
    auto call = plugin::StandardMethodCodec::Shared()->DecodeMethodCall(bytes);
    if (call.ok())
      for (std::string_view m : skipped)
        if (call->method == m) return;
  }
  auto delivery = messenger.Deliver(channel, std::move(bytes));
  if (!delivery.had_handler) __builtin_trap();
  if (!delivery.reply->Wait(kFuzzReplyLimit)) __builtin_trap();
  if (delivery.reply->send_count() > 1) __builtin_trap();
}

// Delivers a well-formed call, as the application makes before the fuzzed
// one (so that the fuzzed call finds the state it acts on).
inline void DeliverCall(InMemoryMessenger& messenger, const std::string& channel,
                        plugin::MethodCall call) {
  auto bytes = plugin::StandardMethodCodec::Shared()->EncodeMethodCall(call);
  if (!bytes.ok()) __builtin_trap();
  DeliverFuzzedCall(messenger, channel, bytes->data(), bytes->size());
}

}  // namespace deskhost::testing
