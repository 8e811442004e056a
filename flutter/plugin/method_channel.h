#pragma once
// A named channel of method calls with one reply each, in both directions.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "flutter/plugin/binary_messenger.h"
#include "flutter/plugin/codec_value.h"
#include "flutter/plugin/message_codec.h"
#include "flutter/plugin/method_call.h"

namespace deskhost::plugin {

// A handler chooses the code of its error reply by returning
// Error::WithCode(code, text); any other error replies with code "error".
using ::deskhost::Error;

class MethodHandler {
 public:
  virtual ~MethodHandler() = default;
  // Runs on the delivering thread (sync registration) or on a task of its own.
  virtual Result<CodecValue> HandleMethod(const CodecValue& arguments) = 0;
};
using MethodHandlerFunc = std::function<Result<CodecValue>(const CodecValue& arguments)>;

// Called for methods without a registration, always on a task of its own,
// with the whole call.
class CatchAllHandler {
 public:
  virtual ~CatchAllHandler() = default;
  virtual Result<CodecValue> HandleMethod(const MethodCall& call) = 0;
};
using CatchAllHandlerFunc = std::function<Result<CodecValue>(const MethodCall& call)>;

class MethodChannel {
 public:
  // Registers with `messenger` under `name` at once. The channel may outlive
  // `messenger`: its sends then fail with "failed to send message".
  MethodChannel(BinaryMessenger& messenger, std::string name,
                std::shared_ptr<const MethodCodec> codec);
  // Drops every registration and waits for running handler tasks. The
  // messenger entry stays (a later channel of the same name replaces it);
  // messages arriving afterwards get the "no handler" reply.
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const;

  // Registration; any thread. Non-sync handlers run as tasks of their own,
  // several at once; sync handlers on the delivering thread. An empty handler
  // removes the registration. Takes effect for later messages.
  void SetMethodCallHandler(std::string method, std::shared_ptr<MethodHandler> handler);
  void SetMethodCallHandler(std::string method, MethodHandlerFunc handler);
  void SetMethodCallHandlerSync(std::string method, std::shared_ptr<MethodHandler> handler);
  void SetMethodCallHandlerSync(std::string method, MethodHandlerFunc handler);
  void ClearMethodCallHandlers();
  void SetCatchAllHandler(std::shared_ptr<CatchAllHandler> handler);
  void SetCatchAllHandler(CatchAllHandlerFunc handler);

  // Sends a call without waiting for a reply. Any thread.
  [[nodiscard]] Status InvokeMethod(std::string_view method, const CodecValue& arguments);
  // Sends a call and waits for its reply: the result, the decoding error or
  // the other side's FlutterError (error.As<FlutterError>()). Any thread but
  // the delivering one.
  [[nodiscard]] Result<CodecValue> InvokeMethodWithReply(std::string_view method,
                                                         const CodecValue& arguments);

  // Blocks until no handler task of this channel is running. Any thread but a
  // handler task of this channel.
  void WaitForTasks();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace deskhost::plugin
