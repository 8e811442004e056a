#pragma once
// A stream of events the Flutter application subscribes to with "listen" and
// leaves with "cancel".

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "flutter/plugin/binary_messenger.h"
#include "flutter/plugin/codec_value.h"
#include "flutter/plugin/message_codec.h"

namespace deskhost::plugin {

class EventSink;

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // Runs on a task of its own. The sink may be kept and used from any thread.
  virtual void OnListen(const CodecValue& arguments, std::shared_ptr<EventSink> sink) = 0;
  // Runs on the delivering thread when a second "listen" replaces a sink
  // (arguments null), on a task of its own for "cancel".
  virtual void OnCancel(const CodecValue& arguments) = 0;
};

class EventChannel {
 public:
  // Registers with `messenger` under `name` at once. The channel may outlive
  // `messenger`: its sends then fail with "failed to send message".
  EventChannel(BinaryMessenger& messenger, std::string name,
               std::shared_ptr<const MethodCodec> codec);
  // Ends streaming (later sends on any sink are dropped) and waits for running
  // OnListen/OnCancel tasks.
  ~EventChannel();
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  const std::string& name() const;

  // Sets the stream handler. Call before messages arrive (the handler is read
  // on the delivering thread).
  void SetStreamHandler(std::shared_ptr<StreamHandler> handler);

  // Blocks until no OnListen/OnCancel task of this channel is running.
  void WaitForTasks();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// Sends events of one subscription. Every operation may be called from any
// thread; each holds the sink's lock for its whole run and does nothing once
// the stream has ended or another sink (or "cancel") replaced this one.
class EventSink {
 public:
  void Success(const CodecValue& event);
  void Error(std::string_view code, std::string_view message, const CodecValue& details);
  void EndOfStream();

  // True once EndOfStream ran.
  bool HasEnded();

  // Created by the channel on "listen".
  EventSink(std::weak_ptr<EventChannel::Core> channel, std::string channel_name);

 private:
  friend struct EventChannel::Core;
  bool IsActiveLocked();  // REQUIRES: mutex_ held.
  // Success and Error: encodes with the channel's codec and sends, while the
  // sink is live; `is_error` only picks the words of the log lines.
  void SendEnvelope(bool is_error, const std::function<Result<Bytes>(const MethodCodec&)>& encode);

  std::weak_ptr<EventChannel::Core> channel_;
  std::string channel_name_;
  std::mutex mutex_;
  bool has_ended_ = false;  // GUARDED_BY(mutex_)
};

}  // namespace deskhost::plugin
