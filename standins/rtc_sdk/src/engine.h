// The stand-in engine: a simulated voice service behind IRtcEngine.
//
// Threads: operations run on the caller's thread and hold mutex_ only to read
// and change state; every event reaches the handler from the engine's event
// thread, never under mutex_. The engine owns its event thread; release()
// stops it and frees the engine.
#ifndef STANDIN_RTC_SDK_ENGINE_H_
#define STANDIN_RTC_SDK_ENGINE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio_file.h"
#include "event_thread.h"
#include "rtc_engine.h"
#include "script.h"

namespace standin {

// Delay between a join and its "join success".
inline constexpr std::chrono::milliseconds kJoinDelay{40};
// The shortest volume-indication interval the service accepts.
inline constexpr int kMinVolumeIntervalMs = 10;
inline constexpr int kMaxVolumeSmooth = 10;
inline constexpr int kMaxMixingVolume = 100;
inline constexpr int kMaxSignalVolume = 400;
// Repeat forever when given as the mixing cycle count.
inline constexpr int kMixForever = -1;
// The uid of the local user in volume indications.
inline constexpr agora::rtc::uid_t kLocalUid = 0;
// Uids the service hands out when the caller asks for one (uid 0).
inline constexpr agora::rtc::uid_t kFirstAssignedUid = 100000;

// Names the file of volume-indication send times (see README.md).
inline constexpr const char* kTraceVariable = "LUMORA_RTC_TRACE";

class Engine final : public agora::rtc::IRtcEngine {
 public:
  Engine();

  void release(bool sync) override;
  int initialize(const agora::rtc::RtcEngineContext& context) override;
  int joinChannel(const char* token, const char* channelId, const char* info,
                  agora::rtc::uid_t uid) override;
  int leaveChannel() override;
  int renewToken(const char* token) override;
  int setChannelProfile(int profile) override;
  int setClientRole(int role) override;
  int enableAudio() override;
  int disableAudio() override;
  int enableLocalAudio(bool enabled) override;
  int setAudioProfile(int profile, int scenario) override;
  int muteLocalAudioStream(bool muted) override;
  int muteAllRemoteAudioStreams(bool muted) override;
  int muteRemoteAudioStream(agora::rtc::uid_t uid, bool muted) override;
  int muteAllRemoteVideoStreams(bool muted) override;
  int disableVideo() override;
  int enableAudioVolumeIndication(int interval, int smooth, bool reportVad) override;
  int stopAudioRecording() override;
  int startAudioMixing(const char* filePath, bool loopback, bool replace, int cycle) override;
  int stopAudioMixing() override;
  int pauseAudioMixing() override;
  int resumeAudioMixing() override;
  int adjustAudioMixingVolume(int volume) override;
  int getAudioMixingDuration() override;
  int getAudioMixingCurrentPosition() override;
  int setAudioMixingPosition(int pos) override;
  int enableDualStreamMode(bool enabled) override;
  int enableWebSdkInteroperability(bool enabled) override;
  int enableLastmileTest() override;
  int disableLastmileTest() override;
  int setEncryptionSecret(const char* secret) override;
  int setEncryptionMode(const char* encryptionMode) override;
  int setLogFile(const char* filePath) override;
  int adjustPlaybackSignalVolume(int volume) override;

  // Test control: plays `events` on the event thread now; false when the
  // engine is not initialised. Any thread.
  bool Emit(const std::vector<ScriptEvent>& events);
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  using Clock = EventThread::Clock;
  ~Engine() override;

  struct Remote {
    agora::rtc::uid_t uid;
    unsigned int volume;
    bool muted;
  };
  struct Mixing {
    std::string path;
    DecodedAudio audio;
    int cycles_left = 1;  // kMixForever: endless
    int volume = kMaxMixingVolume;
    bool playing = true;
    int64_t base_ms = 0;           // position when last started or paused
    Clock::time_point started_at;  // when `playing` became true
    uint64_t generation = 0;
  };

  // REQUIRES: mutex_ held.
  int CheckReadyLocked() const;
  int64_t MixingPositionLocked() const;
  void ScheduleMixingEndLocked();
  void ScheduleVolumeTickLocked(uint64_t generation);

  // Event thread only.
  // Updates the room for a scheduled event, then delivers it.
  void ApplyEvent(const ScriptEvent& e, uint64_t session);
  // Calls the handler operation matching `e`.
  void Deliver(const ScriptEvent& e);
  void VolumeTick(uint64_t generation);
  void MixingEnd(uint64_t generation);
  agora::rtc::IRtcEngineEventHandler* Handler();

  std::mutex mutex_;
  bool initialized_ = false;                               // GUARDED_BY(mutex_)
  agora::rtc::IRtcEngineEventHandler* handler_ = nullptr;  // GUARDED_BY(mutex_)
  std::string app_id_;                                     // GUARDED_BY(mutex_)
  bool in_channel_ = false;                                // GUARDED_BY(mutex_)
  std::string channel_;                                    // GUARDED_BY(mutex_)
  agora::rtc::uid_t local_uid_ = 0;                        // GUARDED_BY(mutex_)
  Clock::time_point joined_at_;                            // GUARDED_BY(mutex_)
  uint64_t session_ = 0;                                   // GUARDED_BY(mutex_)
  std::vector<Remote> remotes_;                            // GUARDED_BY(mutex_)
  bool audio_enabled_ = true;                              // GUARDED_BY(mutex_)
  bool local_muted_ = false;                               // GUARDED_BY(mutex_)
  bool remotes_muted_ = false;                             // GUARDED_BY(mutex_)
  int channel_profile_ = 0;                                // GUARDED_BY(mutex_)
  bool lastmile_ = false;                                  // GUARDED_BY(mutex_)
  int volume_interval_ms_ = 0;                             // GUARDED_BY(mutex_)
  bool report_vad_ = false;                                // GUARDED_BY(mutex_)
  uint64_t volume_generation_ = 0;                         // GUARDED_BY(mutex_)
  std::optional<agora::rtc::uid_t> active_speaker_;        // GUARDED_BY(mutex_)
  std::optional<Mixing> mixing_;                           // GUARDED_BY(mutex_)
  uint64_t mixing_generation_ = 0;                         // GUARDED_BY(mutex_)
  std::unique_ptr<EventThread> events_;  // set by the first initialize, then fixed
};

// Call log and engine registry shared by the engines and the control exports.
// RecordCall is the first thing of every operation; it keeps the caller
// there while a test holds that operation (rtc_standin_hold_call).
void RecordCall(const std::string& line);
void RegisterEngine(Engine* engine);
void UnregisterEngine(Engine* engine);
bool CreateFails();

}  // namespace standin

#endif  // STANDIN_RTC_SDK_ENGINE_H_
