#pragma once
// A MessengerEngine that records what reaches the engine, with the thread
// that made each call, and answers with settable result codes. Shared by the
// messenger's tests and the host benchmark.
//
// Thread safety: every function may be called from any thread; the records
// are guarded by `mu` (lock it to read them while others may still call).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "flutter/messenger.h"

namespace deskhost::testing {

class FakeMessengerEngine : public MessengerEngine {
 public:
  using Bytes = std::vector<uint8_t>;
  struct Reply {
    uint64_t handle;
    Bytes bytes;
    std::thread::id thread;
  };

  std::mutex mu;
  std::vector<embedder::PlatformMessage> sent;             // guarded by mu
  std::vector<Reply> replies;                              // guarded by mu
  std::vector<uint64_t> released;                          // guarded by mu
  std::map<uint64_t, std::function<void(Bytes)>> pending;  // guarded by mu
  uint64_t nextHandle = 100;
  embedder::EngineResult sendResult = embedder::kResultSuccess;
  embedder::EngineResult replyResult = embedder::kResultSuccess;
  bool failHandles = false;
  // When set, each reply is handed to it (on the replying thread, outside the
  // lock) instead of being recorded; set before the messenger is used.
  std::function<void(uint64_t handle, const Bytes& bytes)> onReply;

  embedder::EngineResult SendPlatformMessage(const embedder::PlatformMessage& m) override {
    std::lock_guard lock(mu);
    if (sendResult != embedder::kResultSuccess) return sendResult;
    sent.push_back(m);
    return embedder::kResultSuccess;
  }
  embedder::EngineResult SendPlatformMessageResponse(uint64_t handle, const Bytes& bytes) override {
    if (onReply) {
      onReply(handle, bytes);
      return replyResult;
    }
    std::lock_guard lock(mu);
    replies.push_back({handle, bytes, std::this_thread::get_id()});
    return replyResult;
  }
  Result<uint64_t> CreatePlatformMessageResponseHandle(std::function<void(Bytes)> reply) override {
    std::lock_guard lock(mu);
    if (failHandles) return Error("engine refused");
    pending[nextHandle] = std::move(reply);
    return nextHandle++;
  }
  void ReleasePlatformMessageResponseHandle(uint64_t handle) override {
    std::lock_guard lock(mu);
    released.push_back(handle);
  }
  size_t replyCount() {
    std::lock_guard lock(mu);
    return replies.size();
  }
};

}  // namespace deskhost::testing
