/*
 * Turns method calls from the application into calls of library functions looked up by name, and
 * turns the engine's callbacks into method calls back to the application. An incoming call passes
 * through a guard, then the argument checks, then the looked-up function, whose int32 status
 * becomes a bool or a one-character text. Starting the engine through "create" also hands it the
 * forwarders, so events flow only after that succeeds. Forwarders share one process-wide pair of
 * channels under a mutex; InitPlugin fills or replaces that pair, and each event picks up
 * whichever method channel is current at that moment.
 */
#include "plugins/agora/agora_plugin.h"
#include "flutter/plugin/method_arguments.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

// Base services (moving to lumora_base).
#include "base/crash_reporter.h"
#include "base/error.h"

#include "flutter/plugin/event_channel.h"
#include "flutter/plugin/json_method_codec.h"
#include "flutter/plugin/method_channel.h"
#include "flutter/plugin/standard_codec.h"
#include "plugins/agora/voicebridge_binding.h"

namespace lumora::plugins::agora {
namespace {

using deskhost::Error;
using deskhost::Ok;
using deskhost::Result;
using deskhost::Status;
using deskhost::plugin::CodecKind;
using deskhost::plugin::CodecList;
using deskhost::plugin::CodecMap;
using deskhost::plugin::CodecValue;
using deskhost::plugin::EventSink;
using deskhost::plugin::MethodChannel;

// ---- Channels shared with the forwarders ----------------------------------

struct Channels {
  // Held only while the pointers are copied or swapped, not while a message is sent, so a slow
  // send on one engine thread does not hold up the others.
  std::mutex mutex;
  std::shared_ptr<MethodChannel> methods;                  // GUARDED_BY(mutex)
  // Held only to keep the event channel alive; no code here reads it back except to replace it.
  std::shared_ptr<deskhost::plugin::EventChannel> events;  // GUARDED_BY(mutex)
};

// The object is created on first use and is deliberately not destroyed. A plain static would be
// destroyed at exit, while an engine thread could still be locking its mutex.
Channels& channels() {
  static Channels* c = new Channels();  // forwarders may run until the process ends
  return *c;
}

// Returns a copy of the pointer, so the caller shares ownership. A channel that InitPlugin
// replaces meanwhile stays alive until the send in progress has finished with it.
std::shared_ptr<MethodChannel> methodChannel() {
  std::lock_guard<std::mutex> lock(channels().mutex);
  return channels().methods;
}

// Sends one event; a failure to encode or send is dropped.
void sendEvent(const char* method, const CodecValue& argument) {
  // The pointer is null until InitPlugin has run once, and an event arriving then is dropped. The
  // mutex is already released here, because the lock ended inside methodChannel.
  if (auto channel = methodChannel()) (void)channel->InvokeMethod(method, argument);
}

// ---- Event forwarders (RTC engine threads) --------------------------------

int forwardMixingFinished() {
  // The argument is an empty text, not null and not a map; the other events without data do the
  // same, and the tests compare for exactly that.
  sendEvent("onAudioMixingFinished", std::string());
  return 0;
}
// Only the number goes on; the engine's message text is left out. The key is "err" here but "warn"
// for warnings, so the two maps are not interchangeable.
int forwardError(int32_t code, const char*) {
  sendEvent("onError", CodecMap{{"err", code}});
  return 0;
}
int forwardWarning(int32_t code, const char*) {
  sendEvent("onWarning", CodecMap{{"warn", code}});
  return 0;
}
// An indication with no speakers sends nothing at all, not an event with an empty list. The total
// is passed on as the engine gave it, not added up from the entries.
int forwardVolume(const VoiceBridgeSpeaker* speakers, int32_t count, int32_t total) {
  if (speakers == nullptr || count <= 0) return 0;
  // The array is valid only during this call: copy every entry now.
  CodecList list;
  // The count is known to be positive here, so the cast cannot turn a negative number into a huge
  // size.
  list.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    list.emplace_back(CodecMap{
        {"uid", speakers[i].uid}, {"volume", speakers[i].volume}, {"vad", speakers[i].vad}});
  }
  sendEvent("onAudioVolumeIndication",
            CodecMap{{"speakers", std::move(list)}, {"totalVolume", total}});
  return 0;
}
int forwardUserJoined(int32_t uid, int32_t elapsed) {
  sendEvent("onUserJoined", CodecMap{{"uid", uid}, {"elapsed", elapsed}});
  return 0;
}
int forwardUserOffline(int32_t uid, int32_t reason) {
  sendEvent("onUserOffline", CodecMap{{"uid", uid}, {"reason", reason}});
  return 0;
}
// The flag stays an int32 of 0 or 1 and does not become a bool, so a muted user arrives as {"uid":
// 5151, "muted": 1}.
int forwardUserMuteAudio(int32_t uid, int32_t muted) {
  sendEvent("onUserMuteAudio", CodecMap{{"uid", uid}, {"muted", muted}});
  return 0;
}
int forwardConnectionLost() {
  sendEvent("onConnectionLost", std::string());
  return 0;
}
int forwardConnectionInterrupted() {
  sendEvent("onConnectionInterrupted", std::string());
  return 0;
}
int forwardLeaveChannel(uint32_t duration, uint32_t users) {
  // Both counters come in unsigned but are sent as int32, like the other numbers in these events.
  // A value above 2147483647 would arrive negative.
  sendEvent("onLeaveChannel", CodecMap{{"duration", static_cast<int32_t>(duration)},
                                       {"users", static_cast<int32_t>(users)}});
  return 0;
}
int forwardActiveSpeaker(int32_t uid) {
  // Sends the uid itself as the argument, without the map the other user events wrap it in.
  sendEvent(kActiveSpeakerMethod, uid);
  return 0;
}

// ---- Arguments --------------------------------------------------------------

using deskhost::plugin::argument;
using deskhost::plugin::ArgumentError;
using deskhost::plugin::argumentOf;
using deskhost::plugin::intArg;
using deskhost::plugin::stringArg;
// Gives the 0 or 1 that the exports take in place of a bool. A missing key or a value of another
// kind throws, so the integer 1 is not accepted as true.
int32_t boolArg(const CodecValue& args, const char* key) {
  return argumentOf<bool>(args, key, CodecKind::kBool) ? 1 : 0;
}
// Absent or null reads as false.
int32_t optionalBoolArg(const CodecValue& args, const char* key) {
  if (!args.Is<CodecMap>()) return boolArg(args, key);  // throws the map error
  const CodecValue* v = args.Find(key);
  // Only absent and null count as false. A present value of the wrong kind still goes to boolArg
  // and throws: {"vad": 1} fails, while a map without "vad" gives 0.
  if (v == nullptr || v->IsNull()) return 0;
  return boolArg(args, key);
}

// ---- Replies ----------------------------------------------------------------

CodecValue boolReply(int32_t status) { return CodecValue(status == VOICEBRIDGE_OK); }
// One character whose code point is the status: U+0000, U+0001 or U+0002.
CodecValue statusReply(int32_t status) {
  // Built with a length so that status 0 gives a text of one NUL character and not an empty one.
  // Status 2 gives the character U+0002, not the digit "2".
  return CodecValue(std::string(1, static_cast<char>(status)));
}

// ---- The guard --------------------------------------------------------------

using Handler = std::function<Result<CodecValue>(const CodecValue&)>;

// Reports anything thrown inside `handler` and replies null instead. Nothing
// is printed: the crash report carries it, and a missing library is named
// once by the binding rather than on every call.
deskhost::plugin::MethodHandlerFunc guarded(Handler handler) {
  // The closure owns its handler, so it can outlive the table it was made from. An Error that the
  // handler returns passes through as an error reply; only thrown exceptions are turned into null.
  return [handler = std::move(handler)](const CodecValue& args) -> Result<CodecValue> {
    try {
      return handler(args);
    } catch (...) {
      (void)deskhost::ReportException(std::current_exception());
      // A null value is a successful reply, so the caller sees no error and can tell the failure
      // only by the null.
      return CodecValue();
    }
  };
}

// The caller supplies the function type and the compiler cannot check it against the export. A
// wrong parameter list here would be undefined behaviour at the call, so each type must match the
// export's declaration. With the library missing, the method ends in the guard's null reply.
template <typename Fn>
Fn bridge(const char* name) {
  return VoiceBridgeFunction<Fn>(name);
}

using NoArgs = int32_t (*)();
using OneInt = int32_t (*)(int32_t);
using OneText = int32_t (*)(const char*);

// ---- Starting the engine --------------------------------------------------

Result<CodecValue> create(const CodecValue& args) {
  // A missing or non-text appId throws and ends as null, whereas an empty one gets a real error
  // reply. Neither starts the engine.
  const std::string& app_id = stringArg(args, "appId");
  if (app_id.empty()) return Error("appID is empty");
  const int32_t status = bridge<int32_t (*)(const char*)>("StartEngineWithAppId")(app_id.c_str());
  if (status == VOICEBRIDGE_OK) {
    // The forwarders are handed over only once the engine has started. Repeating "create" sets the
    // same functions again and does not add a second set, so each event still goes out once. The
    // returned pointers are not needed.
    bridge<void* (*)(VoiceBridgeCodeCallback)>("SetOnError")(forwardError);
    bridge<void* (*)(VoiceBridgeEventCallback)>("SetOnAudioMixingFinished")(forwardMixingFinished);
    bridge<void* (*)(VoiceBridgeVolumeCallback)>("SetOnAudioVolumeIndication")(forwardVolume);
    bridge<void* (*)(VoiceBridgeCodeCallback)>("SetOnWarning")(forwardWarning);
    bridge<void* (*)(VoiceBridgeUserCallback)>("SetOnUserJoined")(forwardUserJoined);
    bridge<void* (*)(VoiceBridgeUserCallback)>("SetOnUserOffline")(forwardUserOffline);
    bridge<void* (*)(VoiceBridgeUserCallback)>("SetOnUserMuteAudio")(forwardUserMuteAudio);
    bridge<void* (*)(VoiceBridgeEventCallback)>("SetOnConnectionLost")(forwardConnectionLost);
    bridge<void* (*)(VoiceBridgeEventCallback)>("SetOnConnectionInterrupted")(
        forwardConnectionInterrupted);
    bridge<void* (*)(VoiceBridgeLeaveCallback)>("SetOnLeaveChannel")(forwardLeaveChannel);
    bridge<void* (*)(VoiceBridgeSpeakerCallback)>("SetOnActiveSpeaker")(forwardActiveSpeaker);
  }
  return boolReply(status);
}

// Arguments are checked in the order they are read, so an empty channelId gives "name is empty"
// even when uid is bad as well. An empty token is let through. The uid must be an int32: the same
// number sent as an int64 throws.
Result<CodecValue> joinChannel(const CodecValue& args) {
  const std::string& token = stringArg(args, "token");
  const std::string& channel_id = stringArg(args, "channelId");
  if (channel_id.empty()) return Error("name is empty");
  const int32_t uid = intArg(args, "uid");
  const std::string& info = stringArg(args, "info");
  // The export takes uid before info, unlike the engine, whose logged call reads joinChannel(t, c,
  // i, 7). The text pointers point into args and hold only for this call.
  return boolReply(bridge<int32_t (*)(const char*, const char*, int32_t, const char*)>(
      "JoinChannel")(token.c_str(), channel_id.c_str(), uid, info.c_str()));
}

// ---- Method table -----------------------------------------------------------

// A method that calls a no-argument export and replies in `reply` form.
Handler noArgs(const char* exportName, CodecValue (*reply)(int32_t)) {
  // The export is looked up on each call and not when the table is built. InitPlugin therefore
  // succeeds without the library, and a failed lookup happens inside the guard.
  return [exportName, reply](const CodecValue&) -> Result<CodecValue> {
    return reply(bridge<NoArgs>(exportName)());
  };
}
Handler oneInt(const char* exportName, const char* key) {
  return [exportName, key](const CodecValue& args) -> Result<CodecValue> {
    return statusReply(bridge<OneInt>(exportName)(intArg(args, key)));
  };
}
// The reply form is a parameter because the bool methods differ: enableWebSdkInteroperability
// answers true or false, the others a status character.
Handler oneBool(const char* exportName, const char* key, CodecValue (*reply)(int32_t)) {
  return [exportName, key, reply](const CodecValue& args) -> Result<CodecValue> {
    return reply(bridge<OneInt>(exportName)(boolArg(args, key)));
  };
}
Handler oneText(const char* exportName, const char* key) {
  return [exportName, key](const CodecValue& args) -> Result<CodecValue> {
    // The pointer refers to the text held by args, which outlives the call. Empty text is passed
    // on unchecked.
    return statusReply(bridge<OneText>(exportName)(stringArg(args, key).c_str()));
  };
}

// Fills the channel with every method it answers. The table can be local because each handler is
// copied into its guard.
void registerMethods(MethodChannel& channel) {
  struct Entry {
    const char* method;
    Handler handler;
  };
  const Entry guardedMethods[] = {
      {"create", create},
      {"enableWebSdkInteroperability",
       oneBool("EnableWebSdkInteroperability", "enabled", boolReply)},
      {"destroy", noArgs("Destroy", boolReply)},
      {"joinChannel", joinChannel},
      {"leaveChannel", noArgs("LeaveChannel", boolReply)},
      {"disableAudio", noArgs("DisableAudio", statusReply)},
      {"enableAudio", noArgs("EnableAudio", statusReply)},
      {"setAudioProfile",
       [](const CodecValue& args) -> Result<CodecValue> {
         // Reading each argument in its own statement fixes the order of the checks; written
         // inside the call, their order would be unspecified. A throw from either leaves the
         // export uncalled.
         const int32_t profile = intArg(args, "profile");
         const int32_t scenario = intArg(args, "scenario");
         return statusReply(
             bridge<int32_t (*)(int32_t, int32_t)>("SetAudioProfile")(profile, scenario));
       }},
      {"enableAudioVolumeIndication",
       [](const CodecValue& args) -> Result<CodecValue> {
         const int32_t interval = intArg(args, "interval");
         const int32_t smooth = intArg(args, "smooth");
         // The one argument in the table that may be left out.
         const int32_t vad = optionalBoolArg(args, "vad");
         return statusReply(bridge<int32_t (*)(int32_t, int32_t, int32_t)>(
             "EnableAudioVolumeIndication")(interval, smooth, vad));
       }},
      {"renewToken", oneText("RenewToken", "token")},
      {"setChannelProfile", oneInt("SetChannelProfile", "profile")},
      {"setClientRole", oneInt("SetClientRole", "role")},
      {"enableDualStreamMode", oneBool("EnableDualStreamMode", "enabled", statusReply)},
      {"muteLocalAudioStream", oneBool("MuteLocalAudioStream", "muted", statusReply)},
      {"muteAllRemoteAudioStreams", oneBool("MuteAllRemoteAudioStreams", "muted", statusReply)},
      {"muteAllRemoteVideoStreams", oneBool("MuteAllRemoteVideoStreams", "muted", statusReply)},
      {"disableVideo", noArgs("DisableVideo", statusReply)},
      {"setEncryptionMode", oneText("SetEncryptionMode", "encryptionMode")},
      {"setEncryptionSecret", oneText("SetEncryptionSecret", "secret")},
      {"startAudioMixing",
       [](const CodecValue& args) -> Result<CodecValue> {
         const std::string& path = stringArg(args, "filePath");
         const int32_t loopback = boolArg(args, "loopback");
         const int32_t replace = boolArg(args, "replace");
         const int32_t cycle = intArg(args, "cycle");
         return statusReply(bridge<int32_t (*)(const char*, int32_t, int32_t, int32_t)>(
             "StartAudioMixing")(path.c_str(), loopback, replace, cycle));
       }},
      {"stopAudioMixing", noArgs("StopAudioMixing", statusReply)},
      {"resumeAudioMixing", noArgs("ResumeAudioMixing", statusReply)},
      {"adjustAudioMixingVolume", oneInt("AdjustAudioMixingVolume", "volume")},
      {"getAudioMixingDuration", noArgs("GetAudioMixingDuration", statusReply)},
      {"getAudioMixingCurrentPosition", noArgs("GetAudioMixingCurrentPosition", statusReply)},
      {"setAudioMixingPosition", oneInt("SetAudioMixingPosition", "position")},
  };
  // Every entry gets the guard here, so a new row needs no exception handling of its own.
  for (const Entry& e : guardedMethods) channel.SetMethodCallHandler(e.method, guarded(e.handler));

  // Constant methods: no library call, no guard.
  for (const char* method :
       {"setKeepScreenOn", "pauseAudio", "resumeAudio", "setEnableSpeakerphone",
        "isSpeakerphoneEnabled", "setInEarMonitoringVolume", "useExternalAudioDevice"}) {
    // Arguments are ignored, so a list, a map or null all get true, with or without the library or
    // an engine.
    channel.SetMethodCallHandler(method,
                                 [](const CodecValue&) -> Result<CodecValue> { return true; });
  }
  for (const char* method : {"setDefaultAudioRouteToSpeaker", "setHighQualityAudioParameters"}) {
    // The reply is the digit "1" as text, which differs from the U+0001 that a status of 1 gives.
    channel.SetMethodCallHandler(
        method, [](const CodecValue&) -> Result<CodecValue> { return std::string("1"); });
  }
}

// ---- The event channel ----------------------------------------------------

// Keeps the sink of the current listener; nothing is ever sent on it.
class eventHandler final : public deskhost::plugin::StreamHandler {
 public:
  // A new listener replaces the former sink. The lock is needed because a listen and a cancel may
  // run on different threads.
  void OnListen(const CodecValue&, std::shared_ptr<EventSink> sink) override {
    std::lock_guard<std::mutex> lock(mutex_);
    eventSink = std::move(sink);
  }
  void OnCancel(const CodecValue&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    eventSink.reset();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<EventSink> eventSink;  // GUARDED_BY(mutex_)
};

}  // namespace

Status VoiceRoomPlugin::InitPlugin(deskhost::plugin::BinaryMessenger& messenger) {
  auto methods = std::make_shared<MethodChannel>(messenger, kMethodChannel,
                                                 deskhost::plugin::StandardMethodCodec::Shared());
  // The handlers are in place before the channel is published below, so the forwarders cannot pick
  // up a half-built one.
  registerMethods(*methods);
  auto events = std::make_shared<deskhost::plugin::EventChannel>(
      messenger, kEventChannel, deskhost::plugin::JSONMethodCodec::Shared());
  events->SetStreamHandler(std::make_shared<eventHandler>());
  // Declared outside the locked block so that the replaced channels are released after the mutex
  // is free. Their destructors then cannot hold up or deadlock with a forwarder waiting for it.
  std::shared_ptr<MethodChannel> old_methods;
  std::shared_ptr<deskhost::plugin::EventChannel> old_events;
  {
    std::lock_guard<std::mutex> lock(channels().mutex);
    // Both pointers change under one lock, so the pair belongs to a single messenger.
    old_methods = std::exchange(channels().methods, std::move(methods));
    old_events = std::exchange(channels().events, std::move(events));
  }
  return Ok();
}

}  // namespace lumora::plugins::agora
