// voicebridge: flat C exports over the RTC engine and the forwarding of its
// events to plain function pointers.
//
// Threads: exports may be called from any thread, also at once. Destroy and
// StartEngineWithAppId wait for the calls in flight; an export after Destroy
// finds no engine. Callbacks run on the engine's event threads, directly,
// with no lock held. Texts passed in belong to the caller for the call's length;
// texts and the speaker array passed to callbacks are valid only during the
// callback.
#ifndef VOICEBRIDGE_INCLUDE_VOICEBRIDGE_H_
#define VOICEBRIDGE_INCLUDE_VOICEBRIDGE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Results of the exports that reach the engine.
enum VoiceBridgeStatus {
  VOICEBRIDGE_OK = 0,              // the engine operation returned 0
  VOICEBRIDGE_NO_ENGINE = 1,       // no engine exists and none could be created
  VOICEBRIDGE_ENGINE_REFUSED = 2,  // the engine operation returned anything else
};

// One speaker of a volume indication, 12 bytes.
typedef struct VoiceBridgeSpeaker {
  int32_t uid;
  int32_t volume;
  int32_t vad;
} VoiceBridgeSpeaker;

// Callback results are ignored.
typedef int (*VoiceBridgeEventCallback)(void);
typedef int (*VoiceBridgeCodeCallback)(int32_t code, const char* message);
typedef int (*VoiceBridgeVolumeCallback)(const VoiceBridgeSpeaker* speakers, int32_t count,
                                         int32_t total_volume);
typedef int (*VoiceBridgeUserCallback)(int32_t uid, int32_t value);
typedef int (*VoiceBridgeLeaveCallback)(uint32_t duration, uint32_t users);
typedef int (*VoiceBridgeSpeakerCallback)(int32_t uid);

// Engine start and end.
int32_t StartEngineWithAppId(const char* app_id);
int32_t Destroy(void);

// Callback registration: stores the pointer and returns the handler, or does
// nothing and returns NULL before StartEngineWithAppId created the handler.
void* SetOnAudioMixingFinished(VoiceBridgeEventCallback callback);
void* SetOnError(VoiceBridgeCodeCallback callback);
void* SetOnAudioVolumeIndication(VoiceBridgeVolumeCallback callback);
void* SetOnWarning(VoiceBridgeCodeCallback callback);
void* SetOnUserJoined(VoiceBridgeUserCallback callback);     // (uid, elapsed)
void* SetOnUserOffline(VoiceBridgeUserCallback callback);    // (uid, reason)
void* SetOnUserMuteAudio(VoiceBridgeUserCallback callback);  // (uid, muted 0 or 1)
void* SetOnConnectionLost(VoiceBridgeEventCallback callback);
void* SetOnConnectionInterrupted(VoiceBridgeEventCallback callback);
void* SetOnLeaveChannel(VoiceBridgeLeaveCallback callback);
void* SetOnActiveSpeaker(VoiceBridgeSpeakerCallback callback);

// Forwarding exports: a VoiceBridgeStatus each. Booleans: non-zero is true.
int32_t JoinChannel(const char* token, const char* channel_id, int32_t uid, const char* info);
int32_t LeaveChannel(void);
int32_t RenewToken(const char* token);
int32_t SetChannelProfile(int32_t profile);
int32_t SetClientRole(int32_t role);
int32_t EnableAudio(void);
int32_t DisableAudio(void);
int32_t EnableLocalAudio(int32_t enabled);
int32_t SetAudioProfile(int32_t profile, int32_t scenario);
int32_t MuteLocalAudioStream(int32_t muted);
int32_t MuteAllRemoteAudioStreams(int32_t muted);
int32_t MuteRemoteAudioStream(int32_t uid, int32_t muted);
int32_t MuteAllRemoteVideoStreams(int32_t muted);
int32_t DisableVideo(void);
int32_t EnableAudioVolumeIndication(int32_t interval, int32_t smooth, int32_t report_vad);
int32_t StopAudioRecording(void);
int32_t StartAudioMixing(const char* file_path, int32_t loopback, int32_t replace, int32_t cycle);
int32_t StopAudioMixing(void);
int32_t PauseAudioMixing(void);
int32_t ResumeAudioMixing(void);
int32_t AdjustAudioMixingVolume(int32_t volume);
int32_t GetAudioMixingDuration(void);         // the status only, never the duration
int32_t GetAudioMixingCurrentPosition(void);  // the status only, never the position
int32_t SetAudioMixingPosition(int32_t position);
int32_t EnableDualStreamMode(int32_t enabled);
int32_t EnableWebSdkInteroperability(int32_t enabled);
int32_t EnableLastmileTest(void);
int32_t DisableLastmileTest(void);
int32_t SetEncryptionSecret(const char* secret);
int32_t SetEncryptionMode(const char* mode);
int32_t SetLogFile(const char* file_path);
int32_t AdjustPlaybackSignalVolume(int32_t volume);
int32_t AdjustRecordingSignalVolume(int32_t volume);

// Make sure an engine exists: 0 when one does, 1 when none could be created.
int32_t StartAudioRecording(void);
int32_t StartRecordingService(void);
int32_t RefreshRecordingServiceStatus(void);

// Return 0 and do nothing.
int32_t EnableHighPerfWifiMode(void);
int32_t PauseAudio(void);
int32_t ResumeAudio(void);
int32_t SetHighQualityAudioParameters(void);
int32_t SetKeepScreenOn(void);
int32_t StopRecordingService(void);

#ifdef __cplusplus
}
#endif

#endif  // VOICEBRIDGE_INCLUDE_VOICEBRIDGE_H_
