// The engine clock: CLOCK_MONOTONIC in nanoseconds, the clock of every
// target time the engine posts.
#include <time.h>

#include "flutter_engine_api.h"

extern "C" uint64_t FlutterEngineGetCurrentTime(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
