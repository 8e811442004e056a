// What the chat benchmark's processes agree on: the message they send and how
// long any of them waits for the others.
#pragma once

#include <cstddef>
#include <string>

namespace chat_bench {

constexpr std::size_t kPayloadBytes = 100;
constexpr int kWaitMs = 120000;

// {"content":"aaa…"} of exactly kPayloadBytes bytes.
inline std::string Content() {
  const std::string head = "{\"content\":\"", tail = "\"}";
  return head + std::string(kPayloadBytes - head.size() - tail.size(), 'a') + tail;
}

}  // namespace chat_bench
