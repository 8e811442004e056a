// The RTC engine interface the voice bridge drives: one creation entry point,
// an engine object with virtual operations and an event-handler interface the
// engine calls back. Declared here from the interface's description.
//
// Threads: engine operations may be called from any thread. Event-handler
// operations run on the engine's own event thread; texts and arrays handed to
// them are valid only during the call.
#ifndef STANDIN_RTC_SDK_RTC_ENGINE_H_
#define STANDIN_RTC_SDK_RTC_ENGINE_H_

#include <cstdint>

#if defined(_WIN32)
#define RTC_API __declspec(dllexport)
#else
#define RTC_API __attribute__((visibility("default")))
#endif

namespace agora::rtc {

using uid_t = unsigned int;

// One speaker of a volume indication: 12 bytes, three 32-bit fields.
struct AudioVolumeInfo {
  uid_t uid;
  unsigned int volume;  // 0..255
  unsigned int vad;     // 1 when voice activity was detected
};
static_assert(sizeof(AudioVolumeInfo) == 12, "speaker entries are 12 bytes");

// Statistics reported when the local user leaves a channel.
struct RtcStats {
  unsigned int duration;   // seconds in the channel
  unsigned int userCount;  // users in the channel, the local user included
  unsigned int txBytes;
  unsigned int rxBytes;
};

// Why a remote user went offline.
enum UserOfflineReason : int {
  USER_OFFLINE_QUIT = 0,
  USER_OFFLINE_DROPPED = 1,
};

// Results of engine operations: 0 on success, one of these when refused.
enum ErrorCode : int {
  ERR_OK = 0,
  ERR_FAILED = -1,
  ERR_INVALID_ARGUMENT = -2,
  ERR_NOT_READY = -3,
  ERR_REFUSED = -5,
  ERR_NOT_INITIALIZED = -7,
  ERR_NOT_IN_CHANNEL = -113,
  ERR_FILE_OPEN_FAILED = -701,
};

// Every operation has an empty default, so a handler overrides only what it
// needs. Called on the engine's event thread.
class IRtcEngineEventHandler {
 public:
  virtual ~IRtcEngineEventHandler() = default;
  virtual void onWarning(int warn, const char* msg) { (void)warn, (void)msg; }
  virtual void onError(int err, const char* msg) { (void)err, (void)msg; }
  virtual void onJoinChannelSuccess(const char* channel, uid_t uid, int elapsed) {
    (void)channel, (void)uid, (void)elapsed;
  }
  virtual void onLeaveChannel(const RtcStats& stats) { (void)stats; }
  virtual void onUserJoined(uid_t uid, int elapsed) { (void)uid, (void)elapsed; }
  virtual void onUserOffline(uid_t uid, UserOfflineReason reason) { (void)uid, (void)reason; }
  virtual void onUserMuteAudio(uid_t uid, bool muted) { (void)uid, (void)muted; }
  virtual void onConnectionInterrupted() {}
  virtual void onConnectionLost() {}
  virtual void onAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int speakerNumber,
                                       int totalVolume) {
    (void)speakers, (void)speakerNumber, (void)totalVolume;
  }
  virtual void onActiveSpeaker(uid_t uid) { (void)uid; }
  virtual void onAudioMixingFinished() {}
};

struct RtcEngineContext {
  IRtcEngineEventHandler* eventHandler = nullptr;
  const char* appId = nullptr;
  void* context = nullptr;
};

class IRtcEngine {
 public:
  // Ends the engine and frees it. Whatever `sync`, no event reaches the
  // handler once release has returned (it waits for a callback in progress
  // unless called from that callback); with `sync` true it also waits for
  // the engine's threads to end.
  virtual void release(bool sync) = 0;
  virtual int initialize(const RtcEngineContext& context) = 0;

  virtual int joinChannel(const char* token, const char* channelId, const char* info,
                          uid_t uid) = 0;
  virtual int leaveChannel() = 0;
  virtual int renewToken(const char* token) = 0;
  virtual int setChannelProfile(int profile) = 0;
  virtual int setClientRole(int role) = 0;
  virtual int enableAudio() = 0;
  virtual int disableAudio() = 0;
  virtual int enableLocalAudio(bool enabled) = 0;
  virtual int setAudioProfile(int profile, int scenario) = 0;
  virtual int muteLocalAudioStream(bool muted) = 0;
  virtual int muteAllRemoteAudioStreams(bool muted) = 0;
  virtual int muteRemoteAudioStream(uid_t uid, bool muted) = 0;
  virtual int muteAllRemoteVideoStreams(bool muted) = 0;
  virtual int disableVideo() = 0;
  virtual int enableAudioVolumeIndication(int interval, int smooth, bool reportVad) = 0;
  virtual int stopAudioRecording() = 0;
  virtual int startAudioMixing(const char* filePath, bool loopback, bool replace, int cycle) = 0;
  virtual int stopAudioMixing() = 0;
  virtual int pauseAudioMixing() = 0;
  virtual int resumeAudioMixing() = 0;
  virtual int adjustAudioMixingVolume(int volume) = 0;
  // Milliseconds; 0 when nothing is mixing.
  virtual int getAudioMixingDuration() = 0;
  virtual int getAudioMixingCurrentPosition() = 0;
  virtual int setAudioMixingPosition(int pos) = 0;
  virtual int enableDualStreamMode(bool enabled) = 0;
  virtual int enableWebSdkInteroperability(bool enabled) = 0;
  virtual int enableLastmileTest() = 0;
  virtual int disableLastmileTest() = 0;
  virtual int setEncryptionSecret(const char* secret) = 0;
  virtual int setEncryptionMode(const char* encryptionMode) = 0;
  virtual int setLogFile(const char* filePath) = 0;
  // Playback signal volume, 0..400 (100 leaves it unchanged).
  virtual int adjustPlaybackSignalVolume(int volume) = 0;

 protected:
  virtual ~IRtcEngine() = default;
};

}  // namespace agora::rtc

// Creates an engine, uninitialised; nullptr when none can be made.
extern "C" RTC_API agora::rtc::IRtcEngine* createRtcEngine();

#endif  // STANDIN_RTC_SDK_RTC_ENGINE_H_
