// Every interval and time-out of the connection lifecycle, in one place.
// Tests shorten the long ones through a process-wide time scale rather than
// sleeping through them; production never changes it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VeskCloud {

inline constexpr uint32_t kAttemptTimeoutMs = 4000;   // one TCP connect attempt
inline constexpr uint32_t kAttemptIntervalMs = 2000;  // a new attempt every
inline constexpr int kMaxAttemptsInFlight = 3;
inline constexpr uint32_t kRaceSelectMs = 1000;        // select tick during the race
inline constexpr uint32_t kSelectTimeoutMs = 1000;     // worker tick
inline constexpr uint32_t kLargeSelectTimeoutMs = 10;  // tick while a large answer drains
inline constexpr uint32_t kConnAckTimeoutMs = 10000;
inline constexpr uint32_t kPingIntervalS = 15;
inline constexpr uint32_t kPingInProgressMs = 10000;  // no second PINGREQ within
inline constexpr uint32_t kInitialPongTimeoutMs = 3000;
inline constexpr uint32_t kAckTimeoutS = 30;           // waiting-table entries
inline constexpr uint32_t kDisconnectGraceMs = 10000;  // server must close after our DISCONNECT
inline constexpr int kMaxSockets = 64;                 // select() limit
inline constexpr size_t kSocketReadSize = 20480;
inline constexpr size_t kWriteQueueBlock = 20480;
inline constexpr size_t kDrainBeforeClose = 1000;

// Pong time-out from the CONNECT round trip: 3000 ms up to 1500 ms,
// 10000 ms from 5001 ms, twice the round trip between.
inline uint32_t PongTimeoutForRoundTrip(uint64_t round_trip_ms) {
  if (round_trip_ms >= 5001) return 10000;
  if (round_trip_ms <= 1500) return 3000;
  return static_cast<uint32_t>(round_trip_ms * 2);
}

// Whether a waiting-table entry waiting since `since_ms` has passed
// `limit_ms` at `now_ms`. The scan reads its clock before it takes the
// table, so an entry another thread sent in between is stamped after `now_ms`:
// it has not waited at all (the unsigned difference would read as ages).
inline bool AckWaitExpired(uint64_t now_ms, uint64_t since_ms, uint64_t limit_ms) {
  return now_ms > since_ms && now_ms - since_ms > limit_ms;
}

// Test-only: multiplies every interval above (1.0 in production). Set before
// a connection starts.
void SetConnectionTimeScaleForTest(double scale);
double ConnectionTimeScale();
// ms scaled by the time scale (at least 1 when ms > 0).
uint64_t ScaledMs(uint64_t ms);

}  // namespace VeskCloud
