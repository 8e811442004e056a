// The process-wide engine and event handler behind the exports.
#include "voicebridge/include/voicebridge.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/callback_slot.h"
#include "rtc_engine.h"

namespace {

using agora::rtc::AudioVolumeInfo;
using agora::rtc::IRtcEngine;
using agora::rtc::RtcStats;
using agora::rtc::uid_t;
using agora::rtc::UserOfflineReason;

// Equal sizes keep speakers[i] on the same entry in both types. The field order has to match too,
// because onAudioVolumeIndication casts the array instead of copying it.
static_assert(sizeof(VoiceBridgeSpeaker) == sizeof(AudioVolumeInfo),
              "speaker entries pass through unchanged");

// The engine's event handler. The engine's threads call the slots while
// the caller's threads register.
class EngineEventForwarder final : public agora::rtc::IRtcEngineEventHandler {
 public:
  // The trailing underscore tells a slot from the override of the same name: the engine calls
  // onError, which passes the event to whatever is held in onError_. The slots are public because
  // registerCallback reaches them through pointers to members.
  deskhost::CallbackSlot<VoiceBridgeEventCallback> onAudioMixingFinished_;
  deskhost::CallbackSlot<VoiceBridgeCodeCallback> onError_;
  deskhost::CallbackSlot<VoiceBridgeVolumeCallback> onAudioVolumeIndication_;
  deskhost::CallbackSlot<VoiceBridgeCodeCallback> onWarning_;
  deskhost::CallbackSlot<VoiceBridgeUserCallback> onUserJoined_;
  deskhost::CallbackSlot<VoiceBridgeUserCallback> onUserOffline_;
  deskhost::CallbackSlot<VoiceBridgeUserCallback> onUserMuteAudio_;
  deskhost::CallbackSlot<VoiceBridgeEventCallback> onConnectionLost_;
  deskhost::CallbackSlot<VoiceBridgeEventCallback> onConnectionInterrupted_;
  deskhost::CallbackSlot<VoiceBridgeLeaveCallback> onLeaveChannel_;
  deskhost::CallbackSlot<VoiceBridgeSpeakerCallback> onActiveSpeaker_;

  // Empties every slot, so events already under way reach nobody.
  void ClearCallbacks() {
    // A new slot needs a line here as well, or its callback could still be called while Destroy is
    // releasing the engine.
    onAudioMixingFinished_.Clear();
    onError_.Clear();
    onAudioVolumeIndication_.Clear();
    onWarning_.Clear();
    onUserJoined_.Clear();
    onUserOffline_.Clear();
    onUserMuteAudio_.Clear();
    onConnectionLost_.Clear();
    onConnectionInterrupted_.Clear();
    onLeaveChannel_.Clear();
    onActiveSpeaker_.Clear();
  }

  void onWarning(int warn, const char* msg) override { onWarning_.Call(warn, msg); }
  void onError(int err, const char* msg) override { onError_.Call(err, msg); }
  void onLeaveChannel(const RtcStats& stats) override {
    // Only the duration and the user count are passed on; the other statistics of the engine stop
    // here.
    onLeaveChannel_.Call(stats.duration, stats.userCount);
  }
  void onUserJoined(uid_t uid, int elapsed) override {
    // The engine's ids are unsigned and the callback's are signed, so large ones arrive negative:
    // 3000000000 becomes -1294967296. Passing that number back to an export such as
    // MuteRemoteAudioStream restores the original id.
    onUserJoined_.Call(static_cast<int32_t>(uid), elapsed);
  }
  void onUserOffline(uid_t uid, UserOfflineReason reason) override {
    onUserOffline_.Call(static_cast<int32_t>(uid), reason);
  }
  void onConnectionInterrupted() override { onConnectionInterrupted_.Call(); }
  void onConnectionLost() override { onConnectionLost_.Call(); }
  void onAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int speakerNumber,
                               int totalVolume) override {
    // The array is passed on without a copy, so a callback that wants the values later has to copy
    // them before it returns.
    onAudioVolumeIndication_.Call(reinterpret_cast<const VoiceBridgeSpeaker*>(speakers),
                                  static_cast<int32_t>(speakerNumber), totalVolume);
  }
  void onActiveSpeaker(uid_t uid) override { onActiveSpeaker_.Call(static_cast<int32_t>(uid)); }
  void onUserMuteAudio(uid_t uid, bool muted) override {
    onUserMuteAudio_.Call(static_cast<int32_t>(uid), muted ? 1 : 0);
  }
  void onAudioMixingFinished() override { onAudioMixingFinished_.Call(); }
};

// One engine and one handler per process. Exports that use them hold
// g_state_lock shared for their whole call; Destroy and the start take it
// exclusively, so neither is ever freed or replaced under a call in flight.
std::shared_mutex g_state_lock;
// Atomic because ensureEngine may set it while holding the lock only shared, alongside other calls
// that read it.
std::atomic<IRtcEngine*> g_engine{nullptr};
// Changes only under the exclusive lock, in StartEngineWithAppId and Destroy. A null handler
// therefore means that no start has happened since the process began or since the last Destroy.
std::atomic<EngineEventForwarder*> g_handler{nullptr};

// The engine, created uninitialised when there is none; nullptr when the SDK
// gives none.
IRtcEngine* ensureEngine() {
  // The caller must hold g_state_lock, shared at least, until it has finished with the returned
  // engine; otherwise Destroy could release it in between.
  IRtcEngine* engine = g_engine.load();
  if (engine != nullptr) return engine;
  IRtcEngine* created = createRtcEngine();
  if (created == nullptr) return nullptr;
  // Two first calls at once keep one engine; the other is given back.
  if (!g_engine.compare_exchange_strong(engine, created)) {
    created->release(true);
    return engine;
  }
  return created;
}

// Runs `op` on the engine and turns its result into a status.
template <typename Op>
int32_t forward(Op op) {
  // Held while `op` runs, which keeps Destroy waiting until the engine call is over. Shared
  // holders do not exclude each other, so two exports can be inside the engine at once. `op` runs
  // before this returns, so lambdas may capture the export's arguments by reference.
  std::shared_lock<std::shared_mutex> lock(g_state_lock);
  IRtcEngine* engine = ensureEngine();
  if (engine == nullptr) return VOICEBRIDGE_NO_ENGINE;
  // The engine's own code is not kept: a result of -7 and a result of 5 both come out as
  // VOICEBRIDGE_ENGINE_REFUSED.
  return op(*engine) == 0 ? VOICEBRIDGE_OK : VOICEBRIDGE_ENGINE_REFUSED;
}

// Takes the same path to an engine as forward but runs no operation on it, so
// VOICEBRIDGE_ENGINE_REFUSED cannot occur.
int32_t ensureOnly() {
  std::shared_lock<std::shared_mutex> lock(g_state_lock);
  return ensureEngine() != nullptr ? VOICEBRIDGE_OK : VOICEBRIDGE_NO_ENGINE;
}

// Stores `callback` in `slot` of the existing handler.
template <typename Fn>
void* registerCallback(deskhost::CallbackSlot<Fn> EngineEventForwarder::*slot, Fn callback) {
  // Shared is enough here: only the content of a slot changes, while the lock keeps Destroy from
  // deleting the handler meanwhile.
  std::shared_lock<std::shared_mutex> lock(g_state_lock);
  EngineEventForwarder* handler = g_handler.load();
  // No handler is created here, so a callback set before the start is not remembered. After
  // Destroy and a new start each callback has to be registered again, because the new handler is a
  // different object.
  if (handler == nullptr) return nullptr;
  (handler->*slot).Set(callback);
  // The handler stays owned by this module: Destroy deletes it, and the pointer must not be used
  // after that.
  return handler;
}

// Turns the C interface's integers into bool: 1, 2 and -1 all give true, only 0 gives false.
bool flag(int32_t value) { return value != 0; }

}  // namespace

extern "C" {

// The order for a caller is start, then register callbacks, then join. A repeated start keeps the
// handler with its callbacks and the engine, and initializes that engine again with the new app
// id. The exclusive lock keeps the other exports out until this is done.
int32_t StartEngineWithAppId(const char* app_id) {
  std::unique_lock<std::shared_mutex> lock(g_state_lock);
  if (g_handler.load() == nullptr) {
    g_handler = new EngineEventForwarder();
    // An engine made by a forwarding export is forgotten, not released: it
    // was never initialised and has no handler to call.
    g_engine = createRtcEngine();
  } else if (g_engine.load() == nullptr) {
    // Reached when the handler exists but there is still no engine, as after a start in which the
    // SDK gave none. The callbacks registered meanwhile stay in place.
    g_engine = createRtcEngine();
  }
  if (IRtcEngine* engine = g_engine.load()) {
    // A null app id becomes an empty text, since a std::string must not be built from a null
    // pointer. The copy outlives the initialize call, which reads it through context.appId.
    const std::string app_id_copy = app_id != nullptr ? app_id : "";
    agora::rtc::RtcEngineContext context;
    context.eventHandler = g_handler.load();
    context.appId = app_id_copy.c_str();
    context.context = nullptr;
    engine->initialize(context);  // its result is deliberately not reported
  }
  return VOICEBRIDGE_OK;
}

int32_t Destroy(void) {
  EngineEventForwarder* handler = nullptr;
  IRtcEngine* engine = nullptr;
  {
    // Waits for the calls in flight; later ones find no engine.
    std::unique_lock<std::shared_mutex> lock(g_state_lock);
    // Taking both pointers out by exchange gives this call sole ownership of them. A second
    // Destroy gets two nulls, skips each step and still returns VOICEBRIDGE_OK.
    handler = g_handler.exchange(nullptr);
    engine = g_engine.exchange(nullptr);
  }
  // Released outside the lock: no call can reach them any more, and a
  // callback that calls an export while release waits for it goes through.
  if (handler != nullptr) handler->ClearCallbacks();
  // A synchronous release: once it returns the engine delivers nothing more,
  // so deleting the handler below cannot race an event in flight.
  if (engine != nullptr) engine->release(true);
  delete handler;
  return VOICEBRIDGE_OK;
}

// The setters differ only in the slot they name. The pointer to member also fixes the callback
// type, so a function of the wrong signature does not compile.
void* SetOnAudioMixingFinished(VoiceBridgeEventCallback cb) {
  return registerCallback(&EngineEventForwarder::onAudioMixingFinished_, cb);
}
void* SetOnError(VoiceBridgeCodeCallback cb) {
  return registerCallback(&EngineEventForwarder::onError_, cb);
}
void* SetOnAudioVolumeIndication(VoiceBridgeVolumeCallback cb) {
  return registerCallback(&EngineEventForwarder::onAudioVolumeIndication_, cb);
}
void* SetOnWarning(VoiceBridgeCodeCallback cb) {
  return registerCallback(&EngineEventForwarder::onWarning_, cb);
}
void* SetOnUserJoined(VoiceBridgeUserCallback cb) {
  return registerCallback(&EngineEventForwarder::onUserJoined_, cb);
}
void* SetOnUserOffline(VoiceBridgeUserCallback cb) {
  return registerCallback(&EngineEventForwarder::onUserOffline_, cb);
}
void* SetOnUserMuteAudio(VoiceBridgeUserCallback cb) {
  return registerCallback(&EngineEventForwarder::onUserMuteAudio_, cb);
}
void* SetOnConnectionLost(VoiceBridgeEventCallback cb) {
  return registerCallback(&EngineEventForwarder::onConnectionLost_, cb);
}
void* SetOnConnectionInterrupted(VoiceBridgeEventCallback cb) {
  return registerCallback(&EngineEventForwarder::onConnectionInterrupted_, cb);
}
void* SetOnLeaveChannel(VoiceBridgeLeaveCallback cb) {
  return registerCallback(&EngineEventForwarder::onLeaveChannel_, cb);
}
void* SetOnActiveSpeaker(VoiceBridgeSpeakerCallback cb) {
  return registerCallback(&EngineEventForwarder::onActiveSpeaker_, cb);
}

int32_t JoinChannel(const char* token, const char* channel_id, int32_t uid, const char* info) {
  // The engine takes the info text before the uid.
  return forward([&](IRtcEngine& e) {
    // The signed id is turned back into the engine's unsigned type with the same bits, the reverse
    // of the conversion done for callbacks.
    return e.joinChannel(token, channel_id, info, static_cast<uid_t>(uid));
  });
}
int32_t LeaveChannel(void) {
  return forward([](IRtcEngine& e) { return e.leaveChannel(); });
}
int32_t RenewToken(const char* token) {
  return forward([&](IRtcEngine& e) { return e.renewToken(token); });
}
// Numbers such as this profile are passed on without a range check. Whether a value is acceptable
// is up to the engine, whose non-zero result comes back as VOICEBRIDGE_ENGINE_REFUSED.
int32_t SetChannelProfile(int32_t profile) {
  return forward([&](IRtcEngine& e) { return e.setChannelProfile(profile); });
}
int32_t SetClientRole(int32_t role) {
  return forward([&](IRtcEngine& e) { return e.setClientRole(role); });
}
int32_t EnableAudio(void) {
  return forward([](IRtcEngine& e) { return e.enableAudio(); });
}
int32_t DisableAudio(void) {
  return forward([](IRtcEngine& e) { return e.disableAudio(); });
}
int32_t EnableLocalAudio(int32_t enabled) {
  return forward([&](IRtcEngine& e) { return e.enableLocalAudio(flag(enabled)); });
}
int32_t SetAudioProfile(int32_t profile, int32_t scenario) {
  return forward([&](IRtcEngine& e) { return e.setAudioProfile(profile, scenario); });
}
int32_t MuteLocalAudioStream(int32_t muted) {
  return forward([&](IRtcEngine& e) { return e.muteLocalAudioStream(flag(muted)); });
}
int32_t MuteAllRemoteAudioStreams(int32_t muted) {
  return forward([&](IRtcEngine& e) { return e.muteAllRemoteAudioStreams(flag(muted)); });
}
int32_t MuteRemoteAudioStream(int32_t uid, int32_t muted) {
  return forward(
      [&](IRtcEngine& e) { return e.muteRemoteAudioStream(static_cast<uid_t>(uid), flag(muted)); });
}
int32_t MuteAllRemoteVideoStreams(int32_t muted) {
  return forward([&](IRtcEngine& e) { return e.muteAllRemoteVideoStreams(flag(muted)); });
}
int32_t DisableVideo(void) {
  return forward([](IRtcEngine& e) { return e.disableVideo(); });
}
int32_t EnableAudioVolumeIndication(int32_t interval, int32_t smooth, int32_t report_vad) {
  return forward([&](IRtcEngine& e) {
    // Only report_vad is a switch; interval and smooth go through as numbers.
    return e.enableAudioVolumeIndication(interval, smooth, flag(report_vad));
  });
}
int32_t StopAudioRecording(void) {
  return forward([](IRtcEngine& e) { return e.stopAudioRecording(); });
}
int32_t StartAudioMixing(const char* file_path, int32_t loopback, int32_t replace, int32_t cycle) {
  return forward([&](IRtcEngine& e) {
    // `cycle` is a number and is not put through flag, which would reduce every non-zero value to
    // 1.
    return e.startAudioMixing(file_path, flag(loopback), flag(replace), cycle);
  });
}
int32_t StopAudioMixing(void) {
  return forward([](IRtcEngine& e) { return e.stopAudioMixing(); });
}
int32_t PauseAudioMixing(void) {
  return forward([](IRtcEngine& e) { return e.pauseAudioMixing(); });
}
int32_t ResumeAudioMixing(void) {
  return forward([](IRtcEngine& e) { return e.resumeAudioMixing(); });
}
int32_t AdjustAudioMixingVolume(int32_t volume) {
  return forward([&](IRtcEngine& e) { return e.adjustAudioMixingVolume(volume); });
}
int32_t GetAudioMixingDuration(void) {
  return forward([](IRtcEngine& e) { return e.getAudioMixingDuration(); });
}
int32_t GetAudioMixingCurrentPosition(void) {
  return forward([](IRtcEngine& e) { return e.getAudioMixingCurrentPosition(); });
}
int32_t SetAudioMixingPosition(int32_t position) {
  return forward([&](IRtcEngine& e) { return e.setAudioMixingPosition(position); });
}
int32_t EnableDualStreamMode(int32_t enabled) {
  return forward([&](IRtcEngine& e) { return e.enableDualStreamMode(flag(enabled)); });
}
int32_t EnableWebSdkInteroperability(int32_t enabled) {
  return forward([&](IRtcEngine& e) { return e.enableWebSdkInteroperability(flag(enabled)); });
}
int32_t EnableLastmileTest(void) {
  return forward([](IRtcEngine& e) { return e.enableLastmileTest(); });
}
int32_t DisableLastmileTest(void) {
  return forward([](IRtcEngine& e) { return e.disableLastmileTest(); });
}
int32_t SetEncryptionSecret(const char* secret) {
  return forward([&](IRtcEngine& e) { return e.setEncryptionSecret(secret); });
}
int32_t SetEncryptionMode(const char* mode) {
  return forward([&](IRtcEngine& e) { return e.setEncryptionMode(mode); });
}
int32_t SetLogFile(const char* file_path) {
  return forward([&](IRtcEngine& e) { return e.setLogFile(file_path); });
}
// Both signal-volume exports reach the engine's playback signal volume.
int32_t AdjustPlaybackSignalVolume(int32_t volume) {
  return forward([&](IRtcEngine& e) { return e.adjustPlaybackSignalVolume(volume); });
}
int32_t AdjustRecordingSignalVolume(int32_t volume) {
  return forward([&](IRtcEngine& e) { return e.adjustPlaybackSignalVolume(volume); });
}

// A result of 0 from these three says that an engine exists and nothing about recording. Any of
// them may be the call that creates it.
int32_t StartAudioRecording(void) { return ensureOnly(); }
int32_t StartRecordingService(void) { return ensureOnly(); }
int32_t RefreshRecordingServiceStatus(void) { return ensureOnly(); }

// These six take no lock and create no engine, so they give the same answer before a start and
// after Destroy.
int32_t EnableHighPerfWifiMode(void) { return VOICEBRIDGE_OK; }
int32_t PauseAudio(void) { return VOICEBRIDGE_OK; }
int32_t ResumeAudio(void) { return VOICEBRIDGE_OK; }
int32_t SetHighQualityAudioParameters(void) { return VOICEBRIDGE_OK; }
int32_t SetKeepScreenOn(void) { return VOICEBRIDGE_OK; }
int32_t StopRecordingService(void) { return VOICEBRIDGE_OK; }

}  // extern "C"
