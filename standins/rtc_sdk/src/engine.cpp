/*
 * Simulates a voice engine without network or sound: operations check their arguments and update a
 * small model of the channel, the remote users and the file being mixed. Each public operation
 * records itself first, then takes mutex_ to read or change the model. Whatever the handler should
 * hear is posted to the event thread, which looks up the handler and calls it with mutex_
 * released, so a callback may call the engine again. Posted work cannot be withdrawn; instead it
 * carries a session or generation number and does nothing when that number is no longer current.
 */
#include "engine.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace standin {

using agora::rtc::AudioVolumeInfo;
using agora::rtc::IRtcEngineEventHandler;
using agora::rtc::uid_t;
namespace err = agora::rtc;

namespace {

constexpr int kMaxChannelProfile = 2;
constexpr int kBroadcasterRole = 1;
constexpr int kAudienceRole = 2;
constexpr int kMaxAudioProfile = 5;
constexpr int kMaxAudioScenario = 5;
constexpr int kMsPerSecond = 1000;
constexpr unsigned int kMaxLevel = 255;
constexpr const char* kEncryptionModes[] = {"aes-128-xts", "aes-256-xts", "aes-128-ecb"};

// Null gets its own spelling because building a std::string from a null pointer is undefined.
std::string text(const char* s) { return s == nullptr ? "null" : std::string(s); }
std::string flag(bool b) { return b ? "true" : "false"; }
bool empty(const char* s) { return s == nullptr || s[0] == '\0'; }

// Shared by all engines of the process, so two engines that join with uid 0 get different uids;
// atomic because each holds only its own mutex.
std::atomic<uid_t> next_uid{kFirstAssignedUid};

// With LUMORA_RTC_TRACE set, the steady-clock time (ns) of each volume
// indication handed to the handler, one line each, for latency measurements.
class VolumeTrace {
 public:
  static VolumeTrace& Get() {
    static VolumeTrace* trace = new VolumeTrace();  // used until the process ends
    return *trace;
  }
  bool enabled() const { return file_ != nullptr; }
  void Write(EventThread::Clock::time_point at) {
    // Event threads of several engines may write to the same file.
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(
        file_, "%lld\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count()));
    // The file is never closed, so each line is flushed to survive an abrupt end of the process.
    std::fflush(file_);
  }

 private:
  VolumeTrace() {
    const char* path = std::getenv(kTraceVariable);
    // If the variable is unset or empty, or the file cannot be opened, file_ stays null and
    // tracing is off; Write must be called only when enabled() holds.
    if (path != nullptr && path[0] != '\0') file_ = std::fopen(path, "w");
  }
  std::mutex mutex_;
  FILE* file_ = nullptr;
};

}  // namespace

// Registered from construction, so an engine counts as live before initialize; Emit returns false
// for it until then.
Engine::Engine() { RegisterEngine(this); }

Engine::~Engine() = default;

void Engine::release(bool sync) {
  RecordCall("release(" + flag(sync) + ")");
  // Comes first so that control calls starting after this no longer find the engine.
  UnregisterEngine(this);
  std::unique_ptr<EventThread> events;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The thread is moved out under the lock but stopped after it is released: a callback in
    // progress may be waiting for mutex_, and stopping while holding it would deadlock.
    events = std::move(events_);
    handler_ = nullptr;
  }
  // Delivery stops here whatever `sync` says: the handler may be freed as
  // soon as this returns. The thread is joined (detached on itself).
  if (events) events->Stop();
  events.reset();
  // Last, because queued tasks capture this and the event thread must be done with them first. The
  // engine must have come from new, as createRtcEngine makes it.
  delete this;
}

int Engine::initialize(const agora::rtc::RtcEngineContext& context) {
  RecordCall("initialize(" + text(context.appId) + ")");
  if (empty(context.appId) || context.eventHandler == nullptr) return err::ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = context.eventHandler;
  app_id_ = context.appId;
  initialized_ = true;
  // A second initialize replaces the handler but keeps the thread and its queue; events already
  // queued go to the new handler, since it is looked up at delivery.
  if (!events_) events_ = std::make_unique<EventThread>();
  return err::ERR_OK;
}

// Caller holds mutex_. Success also means that events_ exists, since initialize sets both under
// one lock; operations that pass this check post without testing the pointer.
int Engine::CheckReadyLocked() const {
  return initialized_ ? err::ERR_OK : err::ERR_NOT_INITIALIZED;
}

// Returns a copy of the pointer so the callback itself runs unlocked; calling the handler under
// mutex_ would deadlock as soon as it called an engine operation.
IRtcEngineEventHandler* Engine::Handler() {
  std::lock_guard<std::mutex> lock(mutex_);
  return handler_;
}

int Engine::joinChannel(const char* token, const char* channelId, const char* info, uid_t uid) {
  RecordCall("joinChannel(" + text(token) + ", " + text(channelId) + ", " + text(info) + ", " +
             std::to_string(uid) + ")");
  if (empty(channelId)) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An uninitialised engine reports that first, even when the channel name is bad as well.
    if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
    return err::ERR_INVALID_ARGUMENT;
  }
  // Read before the lock (the file may be slow), so that the check and the
  // join below are one step: of two overlapping joins only one gets in.
  const std::vector<ScriptEvent> schedule = LoadScheduleFromEnvironment();
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  if (in_channel_) return err::ERR_REFUSED;
  in_channel_ = true;
  channel_ = channelId;
  // Uid 0 asks the engine to choose one.
  local_uid_ = uid != 0 ? uid : next_uid++;
  joined_at_ = Clock::now();
  // Each task of this call captures the number. If this call is session 5, leaving makes it 6 and
  // the next join 7, so a leftover event of 5 matches neither and is dropped.
  const uint64_t session = ++session_;
  remotes_.clear();
  active_speaker_.reset();
  events_->Post(kJoinDelay, [this, session] {
    std::string channel;
    uid_t local = 0;
    int elapsed = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (session != session_) return;
      // Copied under the lock, so the text handed to the handler stays valid even if another
      // thread leaves and joins meanwhile.
      channel = channel_;
      local = local_uid_;
      // Measured at delivery, so it covers the join delay plus any wait in the queue.
      elapsed = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - joined_at_).count());
    }
    if (auto* h = Handler()) h->onJoinChannelSuccess(channel.c_str(), local, elapsed);
  });
  for (const ScriptEvent& e : schedule) {
    // Schedule times count from the end of the join delay: an event at 200 is due 200 ms after the
    // join success is due.
    events_->Post(kJoinDelay + std::chrono::milliseconds(e.at_ms),
                  [this, e, session] { ApplyEvent(e, session); });
  }
  // Needed when volume indication was enabled before joining, as scheduling does nothing outside a
  // channel.
  ScheduleVolumeTickLocked(volume_generation_);
  return err::ERR_OK;
}

int Engine::leaveChannel() {
  RecordCall("leaveChannel()");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  if (!in_channel_) return err::ERR_NOT_IN_CHANNEL;
  // Filled before the room is cleared below, or the user count would always be 1. The byte
  // counters stay 0.
  agora::rtc::RtcStats stats{};
  stats.duration = static_cast<unsigned int>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - joined_at_).count());
  // Three remotes plus the local user give 4.
  stats.userCount = static_cast<unsigned int>(remotes_.size() + 1);
  in_channel_ = false;
  ++session_;  // drops the rest of the schedule and the volume ticks
  remotes_.clear();
  active_speaker_.reset();
  // Carries no session check: the session has just moved on, and the leave must be reported even
  // if the caller joins again at once.
  events_->Post(Clock::duration::zero(), [this, stats] {
    if (auto* h = Handler()) h->onLeaveChannel(stats);
  });
  return err::ERR_OK;
}

int Engine::renewToken(const char* token) {
  RecordCall("renewToken(" + text(token) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  // An empty token is refused before the channel is looked at, so it gives the same error inside
  // and outside a call.
  if (empty(token)) return err::ERR_INVALID_ARGUMENT;
  return in_channel_ ? err::ERR_OK : err::ERR_NOT_IN_CHANNEL;
}

int Engine::setChannelProfile(int profile) {
  RecordCall("setChannelProfile(" + std::to_string(profile) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  if (profile < 0 || profile > kMaxChannelProfile) return err::ERR_INVALID_ARGUMENT;
  if (in_channel_) return err::ERR_REFUSED;  // fixed for the length of a call
  channel_profile_ = profile;
  return err::ERR_OK;
}

int Engine::setClientRole(int role) {
  RecordCall("setClientRole(" + std::to_string(role) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  // The role is validated but not stored.
  return role == kBroadcasterRole || role == kAudienceRole ? err::ERR_OK
                                                           : err::ERR_INVALID_ARGUMENT;
}

int Engine::enableAudio() {
  RecordCall("enableAudio()");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  audio_enabled_ = true;
  return err::ERR_OK;
}

int Engine::disableAudio() {
  RecordCall("disableAudio()");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  // Ticks keep running while audio is off and VolumeTick just reports nothing, so enableAudio
  // takes effect at the next tick without rescheduling.
  audio_enabled_ = false;
  return err::ERR_OK;
}

// Recorded and checked for readiness only; the argument changes no state.
int Engine::enableLocalAudio(bool enabled) {
  RecordCall("enableLocalAudio(" + flag(enabled) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  return CheckReadyLocked();
}

int Engine::setAudioProfile(int profile, int scenario) {
  RecordCall("setAudioProfile(" + std::to_string(profile) + ", " + std::to_string(scenario) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  if (profile < 0 || profile > kMaxAudioProfile || scenario < 0 || scenario > kMaxAudioScenario) {
    return err::ERR_INVALID_ARGUMENT;
  }
  return err::ERR_OK;
}

int Engine::muteLocalAudioStream(bool muted) {
  RecordCall("muteLocalAudioStream(" + flag(muted) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  // Takes the local speaker out of the volume reports; the mixed file keeps advancing and still
  // finishes on time.
  local_muted_ = muted;
  return err::ERR_OK;
}

int Engine::muteAllRemoteAudioStreams(bool muted) {
  RecordCall("muteAllRemoteAudioStreams(" + flag(muted) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  // Kept apart from each remote's own muted flag, so lifting it does not unmute a user whom the
  // schedule muted.
  remotes_muted_ = muted;
  return err::ERR_OK;
}

int Engine::muteRemoteAudioStream(uid_t uid, bool muted) {
  RecordCall("muteRemoteAudioStream(" + std::to_string(uid) + ", " + flag(muted) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  // Only users now in the simulated room are known. Outside a channel the list is empty, so every
  // uid is refused.
  auto it = std::find_if(remotes_.begin(), remotes_.end(),
                         [uid](const Remote& r) { return r.uid == uid; });
  if (it == remotes_.end()) return err::ERR_INVALID_ARGUMENT;
  return err::ERR_OK;
}

int Engine::muteAllRemoteVideoStreams(bool muted) {
  RecordCall("muteAllRemoteVideoStreams(" + flag(muted) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  return CheckReadyLocked();
}

int Engine::disableVideo() {
  RecordCall("disableVideo()");
  std::lock_guard<std::mutex> lock(mutex_);
  return CheckReadyLocked();
}

int Engine::enableAudioVolumeIndication(int interval, int smooth, bool reportVad) {
  RecordCall("enableAudioVolumeIndication(" + std::to_string(interval) + ", " +
             std::to_string(smooth) + ", " + flag(reportVad) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  // Zero or a negative interval is valid and turns the reports off; only a positive one below the
  // minimum is refused.
  if ((interval > 0 && interval < kMinVolumeIntervalMs) || smooth < 0 ||
      smooth > kMaxVolumeSmooth) {
    return err::ERR_INVALID_ARGUMENT;
  }
  volume_interval_ms_ = std::max(0, interval);
  report_vad_ = reportVad;
  // The new generation makes the pending tick of the old interval stale. Without it the old chain
  // would go on beside the new one and reports would come twice.
  ScheduleVolumeTickLocked(++volume_generation_);
  return err::ERR_OK;
}

int Engine::stopAudioRecording() {
  RecordCall("stopAudioRecording()");
  std::lock_guard<std::mutex> lock(mutex_);
  return CheckReadyLocked();
}

int Engine::startAudioMixing(const char* filePath, bool loopback, bool replace, int cycle) {
  RecordCall("startAudioMixing(" + text(filePath) + ", " + flag(loopback) + ", " + flag(replace) +
             ", " + std::to_string(cycle) + ")");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked here so an uninitialised engine never decodes a file. Nothing in the engine resets
    // initialized_, so the check still holds after decoding.
    if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  }
  // Zero cycles would play nothing; kMixForever is the lowest value accepted.
  if (empty(filePath) || cycle == 0 || cycle < kMixForever) return err::ERR_INVALID_ARGUMENT;
  // Decoded outside the lock: a long file takes a while.
  std::string error;
  std::optional<DecodedAudio> audio = DecodeAudioFile(filePath, error);
  // Returning here leaves a file that is already mixing untouched.
  if (!audio) return err::ERR_FILE_OPEN_FAILED;
  std::lock_guard<std::mutex> lock(mutex_);
  Mixing m;
  m.path = filePath;
  m.audio = std::move(*audio);
  m.cycles_left = cycle;
  // Taken after decoding, so the time spent reading the file does not count as playback.
  m.started_at = Clock::now();
  // An adjusted volume carries over when one file replaces another; after a stop or a finished
  // file the default applies again.
  if (mixing_) m.volume = mixing_->volume;
  mixing_ = std::move(m);
  // Also makes the replaced file's end task stale, so no finished event is sent for it.
  ScheduleMixingEndLocked();
  return err::ERR_OK;
}

// Caller holds mutex_. While playing, the position is base_ms plus the time since started_at;
// while paused it is base_ms alone. With base 3000 and 1200 ms elapsed it is 4200, or 4000 in a
// file of 4000 ms: the cap covers the moment between the end of the file and the running of
// MixingEnd.
int64_t Engine::MixingPositionLocked() const {
  if (!mixing_) return 0;
  int64_t pos = mixing_->base_ms;
  if (mixing_->playing) {
    pos += std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - mixing_->started_at)
               .count();
  }
  return std::min(pos, mixing_->audio.duration_ms);
}

// Caller holds mutex_ and mixing_ is set. Must follow every change of base_ms, started_at or
// playing. The wait is counted from base_ms, so a playing file needs started_at set to now just
// before: 10000 ms at base 4000 ends in 6000 ms.
void Engine::ScheduleMixingEndLocked() {
  mixing_->generation = ++mixing_generation_;
  // For a paused file the new generation alone is the point: it cancels the end task posted
  // earlier.
  if (!mixing_->playing) return;
  const auto remaining = std::chrono::milliseconds(mixing_->audio.duration_ms - mixing_->base_ms);
  const uint64_t generation = mixing_->generation;
  events_->Post(std::max(remaining, std::chrono::milliseconds::zero()),
                [this, generation] { MixingEnd(generation); });
}

// Runs on the event thread when a pass of the file is due to end; starts the next pass or
// finishes.
void Engine::MixingEnd(uint64_t generation) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The file was stopped, replaced, paused, resumed or moved after this task was posted.
    if (!mixing_ || mixing_->generation != generation) return;
    // cycles_left includes the pass just ended: a cycle of 3 goes 3, 2, 1 and then finishes, three
    // passes in all. Endless mixing is never counted down.
    if (mixing_->cycles_left == kMixForever || mixing_->cycles_left > 1) {
      if (mixing_->cycles_left != kMixForever) --mixing_->cycles_left;
      mixing_->base_ms = 0;
      mixing_->started_at = Clock::now();
      ScheduleMixingEndLocked();
      return;
    }
    // Cleared before the callback, so a handler that starts the next file from there does not have
    // it wiped afterwards.
    mixing_.reset();
  }
  if (auto* h = Handler()) h->onAudioMixingFinished();
}

int Engine::stopAudioMixing() {
  RecordCall("stopAudioMixing()");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  if (!mixing_) return err::ERR_NOT_READY;
  // With mixing_ empty the pending end task does nothing, so a stop is not followed by
  // onAudioMixingFinished.
  mixing_.reset();
  ++mixing_generation_;
  return err::ERR_OK;
}

int Engine::pauseAudioMixing() {
  RecordCall("pauseAudioMixing()");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  if (!mixing_ || !mixing_->playing) return err::ERR_NOT_READY;
  // Must come before playing is cleared, since the elapsed time is added only while playing; the
  // other way round, the position would jump back to the last base.
  mixing_->base_ms = MixingPositionLocked();
  mixing_->playing = false;
  ScheduleMixingEndLocked();
  return err::ERR_OK;
}

int Engine::resumeAudioMixing() {
  RecordCall("resumeAudioMixing()");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  if (!mixing_ || mixing_->playing) return err::ERR_NOT_READY;
  mixing_->playing = true;
  // Restarts the clock so that the time spent paused is not counted.
  mixing_->started_at = Clock::now();
  ScheduleMixingEndLocked();
  return err::ERR_OK;
}

int Engine::adjustAudioMixingVolume(int volume) {
  RecordCall("adjustAudioMixingVolume(" + std::to_string(volume) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  // An out-of-range volume is reported as such even when nothing is mixing.
  if (volume < 0 || volume > kMaxMixingVolume) return err::ERR_INVALID_ARGUMENT;
  if (!mixing_) return err::ERR_NOT_READY;
  mixing_->volume = volume;
  return err::ERR_OK;
}

int Engine::getAudioMixingDuration() {
  RecordCall("getAudioMixingDuration()");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  // Milliseconds are never negative, so a negative result is an error code; 0 means nothing is
  // mixing.
  return mixing_ ? static_cast<int>(mixing_->audio.duration_ms) : 0;
}

int Engine::getAudioMixingCurrentPosition() {
  RecordCall("getAudioMixingCurrentPosition()");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  return static_cast<int>(MixingPositionLocked());
}

int Engine::setAudioMixingPosition(int pos) {
  RecordCall("setAudioMixingPosition(" + std::to_string(pos) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  if (!mixing_) return err::ERR_NOT_READY;
  // The exact end is accepted; a playing file then ends its current pass at once.
  if (pos < 0 || pos > mixing_->audio.duration_ms) return err::ERR_INVALID_ARGUMENT;
  mixing_->base_ms = pos;
  mixing_->started_at = Clock::now();
  // A paused file stays paused at its new position, and resume goes on from there. The cycles left
  // are unchanged.
  ScheduleMixingEndLocked();
  return err::ERR_OK;
}

int Engine::enableDualStreamMode(bool enabled) {
  RecordCall("enableDualStreamMode(" + flag(enabled) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  return CheckReadyLocked();
}

int Engine::enableWebSdkInteroperability(bool enabled) {
  RecordCall("enableWebSdkInteroperability(" + flag(enabled) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  return CheckReadyLocked();
}

int Engine::enableLastmileTest() {
  RecordCall("enableLastmileTest()");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  if (in_channel_) return err::ERR_REFUSED;  // only before joining
  lastmile_ = true;
  return err::ERR_OK;
}

int Engine::disableLastmileTest() {
  RecordCall("disableLastmileTest()");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  lastmile_ = false;
  return err::ERR_OK;
}

int Engine::setEncryptionSecret(const char* secret) {
  // The secret itself never enters the log.
  RecordCall(std::string("setEncryptionSecret(") + (secret == nullptr ? "null" : "***") + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  return secret == nullptr ? err::ERR_INVALID_ARGUMENT : err::ERR_OK;
}

int Engine::setEncryptionMode(const char* encryptionMode) {
  RecordCall("setEncryptionMode(" + text(encryptionMode) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  if (encryptionMode == nullptr) return err::ERR_INVALID_ARGUMENT;
  for (const char* mode : kEncryptionModes) {
    // The match is exact and case-sensitive; the accepted mode is not stored.
    if (std::string(mode) == encryptionMode) return err::ERR_OK;
  }
  return err::ERR_INVALID_ARGUMENT;
}

int Engine::setLogFile(const char* filePath) {
  RecordCall("setLogFile(" + text(filePath) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  // Only the text is checked; no file is opened.
  return empty(filePath) ? err::ERR_INVALID_ARGUMENT : err::ERR_OK;
}

int Engine::adjustPlaybackSignalVolume(int volume) {
  RecordCall("adjustPlaybackSignalVolume(" + std::to_string(volume) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  if (int rc = CheckReadyLocked(); rc != err::ERR_OK) return rc;
  return volume < 0 || volume > kMaxSignalVolume ? err::ERR_INVALID_ARGUMENT : err::ERR_OK;
}

// Caller holds mutex_. Posts a single tick; VolumeTick posts the next one, which keeps the chain
// going. When it declines to post, a later join or enableAudioVolumeIndication starts the chain.
void Engine::ScheduleVolumeTickLocked(uint64_t generation) {
  if (!events_ || volume_interval_ms_ <= 0 || !in_channel_) return;
  events_->Post(std::chrono::milliseconds(volume_interval_ms_),
                [this, generation] { VolumeTick(generation); });
}

// Runs on the event thread. Builds the report under the lock and hands it over after releasing it,
// so the handler may call the engine.
void Engine::VolumeTick(uint64_t generation) {
  std::vector<AudioVolumeInfo> speakers;
  std::optional<uid_t> new_active;
  int total = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != volume_generation_ || !in_channel_) return;
    // Before the audio check, or disabling audio once would end the chain for good.
    ScheduleVolumeTickLocked(generation);
    if (!audio_enabled_) return;
    auto vad = [&](unsigned int volume) { return report_vad_ && volume > 0 ? 1u : 0u; };
    if (mixing_ && mixing_->playing && !local_muted_) {
      // A peak of 200 at half the maximum mixing volume gives 100. Multiplying before dividing
      // keeps the integer division from rounding most levels down to 0.
      const unsigned int level = mixing_->audio.LevelAt(MixingPositionLocked()) *
                                 static_cast<unsigned int>(mixing_->volume) / kMaxMixingVolume;
      // The local user is reported as kLocalUid, not as the uid used to join.
      if (level > 0) speakers.push_back({kLocalUid, level, vad(level)});
    }
    std::optional<AudioVolumeInfo> loudest;
    for (const Remote& r : remotes_) {
      if (r.muted || remotes_muted_ || r.volume == 0) continue;
      speakers.push_back({r.uid, r.volume, vad(r.volume)});
      // Only remotes compete for active speaker. The strict comparison lets the one earlier in the
      // list win a tie.
      if (!loudest || r.volume > loudest->volume) loudest = speakers.back();
    }
    // The total is the loudest single level, not a sum: speakers at 80 and 120 give 120.
    for (const AudioVolumeInfo& s : speakers) total = std::max(total, static_cast<int>(s.volume));
    total = std::min(total, static_cast<int>(kMaxLevel));
    // Announced only on a change. Silence does not clear the stored uid, so the same user speaking
    // again after a pause is not announced twice.
    if (loudest && active_speaker_ != loudest->uid) {
      active_speaker_ = loudest->uid;
      new_active = loudest->uid;
    }
  }
  IRtcEngineEventHandler* h = Handler();
  // No report is sent when nobody is audible, rather than an empty one.
  if (h == nullptr || speakers.empty()) return;
  // Taken before the callback so the handler's own time is left out, and written after it so the
  // file access does not delay the report.
  const Clock::time_point sent_at = Clock::now();
  h->onAudioVolumeIndication(speakers.data(), static_cast<unsigned int>(speakers.size()), total);
  if (VolumeTrace::Get().enabled()) VolumeTrace::Get().Write(sent_at);
  if (new_active) h->onActiveSpeaker(*new_active);
}

// Runs a scheduled event on the event thread: first updates the room, then tells the handler. An
// event that does not fit the room returns early and is not delivered either.
void Engine::ApplyEvent(const ScriptEvent& e, uint64_t session) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session != session_) return;  // the call it belonged to has ended
    auto it = std::find_if(remotes_.begin(), remotes_.end(),
                           [&](const Remote& r) { return r.uid == e.uid; });
    switch (e.kind) {
      case ScriptKind::kUserJoined:
        // Already in the room: a second join would add a duplicate entry.
        if (it != remotes_.end()) return;
        remotes_.push_back({e.uid, std::min(e.volume, kMaxLevel), false});
        break;
      case ScriptKind::kUserLeft:
        if (it == remotes_.end()) return;
        remotes_.erase(it);
        // Forgotten so that the user is announced again after coming back and speaking.
        if (active_speaker_ == e.uid) active_speaker_.reset();
        break;
      case ScriptKind::kUserMuted:
        if (it == remotes_.end()) return;
        it->muted = e.muted;
        break;
      // The other kinds leave the room as it is and are only delivered.
      default:
        break;
    }
  }
  Deliver(e);
}

// The common end of scheduled and injected events. Must be called without mutex_, which Handler
// takes.
void Engine::Deliver(const ScriptEvent& e) {
  IRtcEngineEventHandler* h = Handler();
  if (h == nullptr) return;
  switch (e.kind) {
    case ScriptKind::kUserJoined:
      h->onUserJoined(e.uid, e.at_ms);
      break;
    case ScriptKind::kUserLeft:
      h->onUserOffline(e.uid, static_cast<agora::rtc::UserOfflineReason>(e.reason));
      break;
    case ScriptKind::kUserMuted:
      h->onUserMuteAudio(e.uid, e.muted);
      break;
    case ScriptKind::kVolume:
      // An empty list is passed as null with count 0, since data() of an empty vector may be any
      // pointer.
      h->onAudioVolumeIndication(e.speakers.empty() ? nullptr : e.speakers.data(),
                                 static_cast<unsigned int>(e.speakers.size()), e.total);
      break;
    case ScriptKind::kActiveSpeaker:
      h->onActiveSpeaker(e.uid);
      break;
    case ScriptKind::kInterrupted:
      h->onConnectionInterrupted();
      break;
    case ScriptKind::kLost:
      h->onConnectionLost();
      break;
    case ScriptKind::kWarning:
      h->onWarning(e.code, e.message.c_str());
      break;
    case ScriptKind::kError:
      h->onError(e.code, e.message.c_str());
      break;
  }
}

bool Engine::Emit(const std::vector<ScriptEvent>& events) {
  std::lock_guard<std::mutex> lock(mutex_);
  // False keeps this engine out of the count that rtc_standin_emit returns.
  if (!initialized_ || !events_) return false;
  for (const ScriptEvent& e : events) {
    // Injected events are delivered as they are; they belong to no call and
    // leave the simulated room untouched.
    for (int i = 0; i < e.repeat; ++i) {
      // The event is captured by value because the caller's list may be gone before the task runs.
      // A repeat of 3 posts three separate tasks.
      events_->Post(Clock::duration::zero(), [this, e] { Deliver(e); });
    }
  }
  return true;
}

bool Engine::WaitIdle(std::chrono::milliseconds limit) {
  EventThread* events = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The pointer is read under the lock but waited on without it, because the callbacks being
    // waited for need mutex_. An engine without a thread has nothing queued and counts as idle.
    events = events_.get();
  }
  return events == nullptr || events->WaitIdle(limit);
}

}  // namespace standin
