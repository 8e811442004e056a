// Platform-message bookkeeping between host and engine: the host's response
// handles (replies the engine owes the host) and the engine's own handles
// (replies the host owes the engine). Thread-safe; holds no host callbacks
// while locked.
#ifndef STANDIN_FLUTTER_ENGINE_MESSAGES_H_
#define STANDIN_FLUTTER_ENGINE_MESSAGES_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bytes.h"
#include "codecs.h"
#include "flutter_engine_api.h"

namespace standin {

// Where a reply to one host message goes. Answered at most once; a host
// handle released before the answer arrives is never called, because the
// host may free the callback's user data on release.
class HostReplySlot {
 public:
  HostReplySlot(FlutterDataCallback callback, void* user_data)
      : callback_(callback), user_data_(user_data) {}
  // Platform thread. False when already answered or released.
  bool Deliver(const Bytes& reply);
  void Release() { state_.store(kReleased); }
  bool answered() const { return state_.load() == kAnswered; }

 private:
  enum State { kOpen, kAnswered, kReleased };
  const FlutterDataCallback callback_;
  void* const user_data_;
  std::atomic<int> state_{kOpen};
};

// A reply the engine waits for; filled by FlutterEngineSendPlatformMessageResponse.
class PendingReply {
 public:
  void Fulfil(Bytes reply);
  // Any thread. nullopt on time-out or Abort.
  std::optional<Bytes> Wait(std::chrono::milliseconds timeout);
  void Abort();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Bytes> reply_;
  bool aborted_ = false;
};

class MessageBook {
 public:
  // Platform thread: the host's handles.
  FlutterPlatformMessageResponseHandle* CreateHostHandle(FlutterDataCallback callback,
                                                         void* user_data);
  // nullptr for an unknown handle.
  std::shared_ptr<HostReplySlot> FindHostHandle(const FlutterPlatformMessageResponseHandle* handle);
  bool ReleaseHostHandle(FlutterPlatformMessageResponseHandle* handle);

  // Any thread: the engine's handles, answered once by the host.
  struct Outgoing {
    const FlutterPlatformMessageResponseHandle* handle;
    std::shared_ptr<PendingReply> reply;
  };
  Outgoing CreateEngineHandle(std::string channel, CodecKind codec);
  // Takes the handle out of the book; nullopt when unknown or already used.
  struct Answered {
    std::string channel;
    CodecKind codec;
    std::shared_ptr<PendingReply> reply;
  };
  std::optional<Answered> TakeEngineHandle(const FlutterPlatformMessageResponseHandle* handle);

  // Shutdown: wakes every waiter.
  void AbortAll();

 private:
  struct EngineHandle {
    std::string channel;
    CodecKind codec;
    std::shared_ptr<PendingReply> reply;
  };
  std::mutex mu_;
  std::map<const void*, std::shared_ptr<HostReplySlot>> host_;   // GUARDED_BY(mu_)
  std::map<const void*, std::unique_ptr<EngineHandle>> engine_;  // GUARDED_BY(mu_)
  bool aborted_ = false;                                         // GUARDED_BY(mu_)
};

}  // namespace standin

#endif
