#pragma once
// An in-memory messenger on the heap that a test can end while channels on
// it live on. End() destroys it and fills its bytes with a pattern, so a
// call through a pointer kept past its end crashes in every build, not only
// under AddressSanitizer.
//
// Threads: End on the test's thread; the messenger as InMemoryMessenger.

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "flutter/plugin/testing/in_memory_messenger.h"

namespace deskhost::testing {

class EndingMessenger {
 public:
  EndingMessenger() : storage_(new std::byte[sizeof(InMemoryMessenger)]) {
    messenger_ = new (storage_.get()) InMemoryMessenger();
  }
  ~EndingMessenger() { End(); }
  EndingMessenger(const EndingMessenger&) = delete;
  EndingMessenger& operator=(const EndingMessenger&) = delete;

  // REQUIRES: not ended.
  InMemoryMessenger& get() { return *messenger_; }

  void End() {
    if (messenger_ == nullptr) return;
    messenger_->~InMemoryMessenger();
    messenger_ = nullptr;
    std::memset(storage_.get(), 0xA5, sizeof(InMemoryMessenger));
  }

 private:
  // operator new[] of std::byte is aligned for any fundamental type.
  std::unique_ptr<std::byte[]> storage_;
  InMemoryMessenger* messenger_ = nullptr;
};

}  // namespace deskhost::testing
