// The engine clock: the monotonic clock in nanoseconds, the clock of every
// target time the engine posts.
#include "flutter_engine_api.h"
#include "os.h"

extern "C" uint64_t FlutterEngineGetCurrentTime(void) { return standin::os::MonotonicNanos(); }
