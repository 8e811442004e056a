/*
 * Carries method calls over a named channel in both directions. An incoming message is decoded,
 * matched to a registered handler or else the catch-all, and run either on the delivering thread
 * or as a task; RunCall then turns the outcome into a reply. Outgoing calls are encoded with the
 * same codec and sent through the messenger link. The state lives in a shared Core, so a running
 * task can keep it alive by itself. Handlers are copied out under a lock and called without it.
 */
#include "flutter/plugin/method_channel.h"

#include <shared_mutex>
#include <unordered_map>

#include "base/console.h"
#include "flutter/plugin/boundary.h"
#include "flutter/plugin/channel_binding.h"
#include "flutter/plugin/task_group.h"

namespace deskhost::plugin {

namespace {

// Copied as a whole during lookup, so a call in progress keeps its handler even if the
// registration is replaced or removed meanwhile.
struct Registration {
  MethodHandlerFunc handler;
  bool sync = false;
};

// Together with std::equal_to<> this allows lookups by string_view without building a string. It
// works because the standard gives a string and a view of the same text equal hashes.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

}  // namespace

// Derives from enable_shared_from_this so that HandleMessage can give each task an owning pointer
// to the Core it needs for the codec and the channel name.
struct MethodChannel::Core : std::enable_shared_from_this<MethodChannel::Core> {
  std::shared_ptr<MessengerLink> messenger;  // closed when the messenger ends
  std::string name;
  std::shared_ptr<const MethodCodec> codec;

  // Shared for the lookup on each message, exclusive for registration changes, so messages do not
  // block one another.
  std::shared_mutex methods_lock;
  std::unordered_map<std::string, Registration, StringHash, std::equal_to<>>
      methods;                    // GUARDED_BY(methods_lock)
  CatchAllHandlerFunc catch_all;  // GUARDED_BY(methods_lock)

  // Owns the threads of non-sync handlers and catch-all calls.
  TaskGroup tasks;

  Status HandleMessage(std::span<const uint8_t> message, std::unique_ptr<ResponseSender> response);
  // An empty handler removes the method's registration.
  void Register(std::string method, MethodHandlerFunc handler, bool sync);
  // The end of every call: runs `invoke`, turns its outcome into a reply.
  void RunCall(const std::string& method, const std::function<Result<CodecValue>()>& invoke,
               ResponseSender& response);
  // Logs the handler's error and encodes it as an error envelope.
  Result<Bytes> EncodeErrorReply(const std::string& method, const Error& error);
};

// Fails only if the message cannot be decoded, and then returns without using `response`. Errors
// from a handler do not show up here; they travel in the reply.
Status MethodChannel::Core::HandleMessage(std::span<const uint8_t> message,
                                          std::unique_ptr<ResponseSender> response) {
  auto decoded = codec->DecodeMethodCall(message);
  if (!decoded.ok()) return decoded.error().Wrap("failed to decode incoming message");
  MethodCall call = std::move(decoded).value();

  Registration registration;
  CatchAllHandlerFunc fallback;
  bool found = false;
  {
    // The lock covers only the lookup and the copy. A handler can therefore change registrations
    // itself without locking against its own call.
    std::shared_lock<std::shared_mutex> lock(methods_lock);
    auto it = methods.find(call.method);
    if (it != methods.end()) {
      registration = it->second;
      found = true;
    } else {
      fallback = catch_all;
    }
  }

  if (!found && !fallback) {
    PrintLine("deskhost: no method handler registered for method '" + call.method +
              "' on channel '" + name + "'");
    // An empty reply is not an envelope, so the caller can tell it from a null result;
    // JSONMethodCodec, for one, fails to decode it.
    response->Send({});
    return Ok();
  }

  if (found && registration.sync) {
    // Capturing by reference works here because RunCall returns before the locals go out of scope.
    // The task below outlives this function and cannot do the same.
    RunCall(
        call.method, [&] { return registration.handler(call.arguments); }, *response);
    return Ok();
  }

  // A catch-all gets the whole call, a method handler its arguments.
  if (found) {
    // Wrapping the handler in the catch-all's signature lets both kinds share the single Spawn
    // below.
    fallback = [handler = std::move(registration.handler)](const MethodCall& c) {
      return handler(c.arguments);
    };
  }
  // The call and the sender are shared because the task goes on after this function returns. The
  // sender is also needed here for the empty reply if the task cannot be started.
  auto shared_call = std::make_shared<MethodCall>(std::move(call));
  std::shared_ptr<ResponseSender> sender(std::move(response));
  // `self` keeps the Core alive until the task is done, since RunCall uses its codec and name.
  bool started = tasks.Spawn([self = shared_from_this(), shared_call, sender, fallback] {
    self->RunCall(
        shared_call->method, [&] { return fallback(*shared_call); }, *sender);
  });
  // Only after the channel has gone away.
  if (!started) sender->Send({});
  return Ok();
}

// The last registration for a method wins, and its `sync` flag replaces the old one along with the
// handler. Erasing an unknown method does nothing.
void MethodChannel::Core::Register(std::string method, MethodHandlerFunc handler, bool sync) {
  std::unique_lock<std::shared_mutex> lock(methods_lock);
  if (!handler) {
    methods.erase(method);
    return;
  }
  methods.insert_or_assign(std::move(method), Registration{std::move(handler), sync});
}

// The error's full text becomes the message and the details are null. An error made with code "E1"
// replies with "E1"; one without a code replies with "error".
Result<Bytes> MethodChannel::Core::EncodeErrorReply(const std::string& method, const Error& error) {
  const std::string text = error.Text();
  PrintLine("deskhost: handler for method '" + method + "' on channel '" + name +
            "' returned an error: " + text);
  const std::string* code = error.code();
  return codec->EncodeErrorEnvelope(code != nullptr ? *code : "error", text, CodecValue());
}

// An error returned by the handler becomes an error envelope, while an exception ends the call
// without a Send.
void MethodChannel::Core::RunCall(const std::string& method,
                                  const std::function<Result<CodecValue>()>& invoke,
                                  ResponseSender& response) {
  // Declared outside the try block so that only the handler runs inside it; exceptions from
  // encoding or sending are not taken for the handler's.
  std::optional<Result<CodecValue>> outcome;
  try {
    outcome.emplace(invoke());
  } catch (...) {
    RecoverFromException(std::current_exception(),
                         "deskhost: recovered from panic while handling call for method '" +
                             method + "' on channel '" + name + "': ");
    return;  // no reply
  }

  const bool succeeded = outcome->ok();
  Result<Bytes> envelope = succeeded ? codec->EncodeSuccessEnvelope(outcome->value())
                                     : EncodeErrorReply(method, outcome->error());
  // A handler can succeed with a value the codec refuses, such as NaN under the JSON codec. The
  // caller then gets an empty reply, not an error envelope.
  if (!envelope.ok()) {
    PrintLine(std::string("deskhost: failed to encode ") + (succeeded ? "success" : "error") +
              " envelope for method '" + method + "' on channel '" + name +
              "', error: " + envelope.error().Text());
    response.Send({});
    return;
  }
  response.Send(std::move(envelope).value());
}

MethodChannel::MethodChannel(BinaryMessenger& messenger, std::string name,
                             std::shared_ptr<const MethodCodec> codec)
    : core_(std::make_shared<Core>()) {
  // The fields are filled before the core is bound, because messages may arrive from then on and
  // HandleMessage needs the codec at once.
  core_->messenger = messenger.link();
  core_->name = std::move(name);
  core_->codec = std::move(codec);
  BindChannelCore(core_, WhenChannelGone::kReplyEmpty);
}

// Registrations go first, so messages that arrive while the tasks are being closed find no
// handler. Tasks already started are not disturbed, as they hold their own copies of the handler.
MethodChannel::~MethodChannel() {
  ClearMethodCallHandlers();
  SetCatchAllHandler(CatchAllHandlerFunc());
  core_->tasks.Close();
}

const std::string& MethodChannel::name() const { return core_->name; }

void MethodChannel::SetMethodCallHandler(std::string method,
                                         std::shared_ptr<MethodHandler> handler) {
  MethodHandlerFunc fn;
  // A null pointer must leave `fn` empty, which Register takes as removal; a lambda around it
  // would count as a handler. The lambda shares ownership, so the object lives as long as a
  // registration or running call needs it.
  if (handler) fn = [handler](const CodecValue& args) { return handler->HandleMethod(args); };
  SetMethodCallHandler(std::move(method), std::move(fn));
}

void MethodChannel::SetMethodCallHandler(std::string method, MethodHandlerFunc handler) {
  core_->Register(std::move(method), std::move(handler), false);
}

void MethodChannel::SetMethodCallHandlerSync(std::string method,
                                             std::shared_ptr<MethodHandler> handler) {
  MethodHandlerFunc fn;
  // Same adaptation as for the non-sync overload: null stays an empty function and so removes the
  // registration.
  if (handler) fn = [handler](const CodecValue& args) { return handler->HandleMethod(args); };
  SetMethodCallHandlerSync(std::move(method), std::move(fn));
}

void MethodChannel::SetMethodCallHandlerSync(std::string method, MethodHandlerFunc handler) {
  core_->Register(std::move(method), std::move(handler), true);
}

void MethodChannel::ClearMethodCallHandlers() {
  // Declared outside the locked block so that it is destroyed after the lock is released. The
  // mutex is not recursive, so a handler whose destructor touches this channel's registrations
  // would otherwise block on it.
  decltype(core_->methods) old;
  {
    std::unique_lock<std::shared_mutex> lock(core_->methods_lock);
    old.swap(core_->methods);
  }
  // Handlers are destroyed outside the lock.
}

void MethodChannel::SetCatchAllHandler(std::shared_ptr<CatchAllHandler> handler) {
  CatchAllHandlerFunc fn;
  if (handler) fn = [handler](const MethodCall& call) { return handler->HandleMethod(call); };
  SetCatchAllHandler(std::move(fn));
}

void MethodChannel::SetCatchAllHandler(CatchAllHandlerFunc handler) {
  // Holds the replaced handler until the lock is gone, for the same reason as in
  // ClearMethodCallHandlers.
  CatchAllHandlerFunc old;
  {
    std::unique_lock<std::shared_mutex> lock(core_->methods_lock);
    old.swap(core_->catch_all);
    core_->catch_all = std::move(handler);
  }
}

// Success means that the message was encoded and handed to the messenger, not that the other side
// has a handler for it.
Status MethodChannel::InvokeMethod(std::string_view method, const CodecValue& arguments) {
  MethodCall call{std::string(method), arguments};
  DESKHOST_ASSIGN_OR_WRAP(Bytes bytes, core_->codec->EncodeMethodCall(call),
                          "failed to encode methodcall");
  DESKHOST_TRY_WRAP(core_->messenger->Send(core_->name, bytes), "failed to send methodcall");
  return Ok();
}

// Encoding and sending failures get their own words, while the decoder's result is returned
// unchanged, so a FlutterError from the other side can be looked up directly. With
// JSONMethodCodec, an empty reply ends as a decoding error.
Result<CodecValue> MethodChannel::InvokeMethodWithReply(std::string_view method,
                                                        const CodecValue& arguments) {
  MethodCall call{std::string(method), arguments};
  DESKHOST_ASSIGN_OR_WRAP(Bytes bytes, core_->codec->EncodeMethodCall(call),
                          "failed to encode methodcall");
  DESKHOST_ASSIGN_OR_WRAP(Bytes reply, core_->messenger->SendWithReply(core_->name, bytes),
                          "failed to send methodcall");
  return core_->codec->DecodeEnvelope(reply);
}

void MethodChannel::WaitForTasks() { core_->tasks.Wait(); }

}  // namespace deskhost::plugin
