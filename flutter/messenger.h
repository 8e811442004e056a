#pragma once
// The host's end of the engine's platform-message link: routes messages from
// the Flutter application to the handler of their channel, carries replies
// back on the main thread, and sends messages to the application.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "flutter/embedder/flutter_engine.h"
#include "flutter/internal/tasker.h"
#include "flutter/plugin/binary_messenger.h"

namespace deskhost {

// The engine calls the messenger makes. Implemented over the engine binding
// (EngineBindingLink below) and by fakes in tests.
class MessengerEngine {
 public:
  virtual ~MessengerEngine() = default;
  // Any thread; the binding serialises it. Non-zero (-1 after shut-down)
  // means refused.
  virtual embedder::EngineResult SendPlatformMessage(const embedder::PlatformMessage& message) = 0;
  // Main thread only.
  virtual embedder::EngineResult SendPlatformMessageResponse(uint64_t handle,
                                                             const std::vector<uint8_t>& bytes) = 0;
  // `reply` runs on the main thread when the application answers. Main
  // thread only.
  virtual Result<uint64_t> CreatePlatformMessageResponseHandle(
      std::function<void(std::vector<uint8_t>)> reply) = 0;
  // Main thread only.
  virtual void ReleasePlatformMessageResponseHandle(uint64_t handle) = 0;
};

// MessengerEngine over the engine binding. `engine` must outlive it.
class EngineBindingLink : public MessengerEngine {
 public:
  explicit EngineBindingLink(embedder::FlutterEngine& engine) : engine_(engine) {}
  embedder::EngineResult SendPlatformMessage(const embedder::PlatformMessage& message) override;
  embedder::EngineResult SendPlatformMessageResponse(uint64_t handle,
                                                     const std::vector<uint8_t>& bytes) override;
  Result<uint64_t> CreatePlatformMessageResponseHandle(
      std::function<void(std::vector<uint8_t>)> reply) override;
  void ReleasePlatformMessageResponseHandle(uint64_t handle) override;

 private:
  embedder::FlutterEngine& engine_;
};

class Messenger : public plugin::BinaryMessenger {
 public:
  // `engine` must outlive the messenger. Replies are handed to
  // `engine_tasker()`, which the main loop drains; `wake` (glfwPostEmptyEvent)
  // wakes the main loop when a reply is queued. Main thread.
  explicit Messenger(MessengerEngine& engine, std::function<void()> wake = {});
  // Closes as Close does, then waits for sends in flight from channels that
  // outlive it; their later sends fail with "failed to send message".
  ~Messenger() override;

  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  // Any thread. Fails with "failed to send message".
  Status Send(std::string_view channel, std::span<const uint8_t> message) override;
  // Any thread but the main one: the reply arrives through a main-thread
  // task, so the main thread would wait for itself. Waits without limit.
  // The response handle is made, used and released on the main thread
  // through engine_tasker().
  Result<std::vector<uint8_t>> SendWithReply(std::string_view channel,
                                             std::span<const uint8_t> message) override;
  // Any thread. A handler replaces the one of that name; an empty one removes it.
  void SetChannelHandler(std::string_view channel, plugin::ChannelHandlerFunc handler) override;

  // The engine binding's PlatformMessageCallback. Main thread.
  void HandlePlatformMessage(const embedder::PlatformMessage& message);

  // The queue of replies waiting for the main thread; drained third in each
  // iteration of the main loop.
  internal::Tasker& engine_tasker();

  // Stops replying: replies not yet sent are dropped and later ones are not
  // queued, also those made after the messenger is destroyed; SendWithReply calls still waiting
  // fail with "failed to send message" (the engine will not answer any more). Main thread, after
  // the main loop and before the engine shuts down.
  void Close();

 private:
  class EngineResponseSender;
  struct ReplySlot;
  struct ReplyPath;

  MessengerEngine& engine_;
  std::map<std::string, plugin::ChannelHandlerFunc, std::less<>>
      channels_;  // guarded by channels_lock_
  std::shared_mutex channels_lock_;
  // Shared with every response sender handed out, so a handler's thread that
  // replies after the messenger is gone finds a closed path instead of freed
  // memory.
  std::shared_ptr<ReplyPath> replies_;
};

}  // namespace deskhost
