/*
 * Holds the process-wide time scale and applies it to intervals; the value is atomic because
 * worker threads read it while another thread may set it.
 */
#include "chatcore/protocol/connection_config.h"

#include <atomic>
#include <cmath>

namespace VeskCloud {
namespace {
std::atomic<double> g_scale{1.0};
}

void SetConnectionTimeScaleForTest(double scale) { g_scale.store(scale > 0 ? scale : 1.0); }
double ConnectionTimeScale() { return g_scale.load(); }

uint64_t ScaledMs(uint64_t ms) {
  const double scale = g_scale.load();
  if (scale == 1.0 || ms == 0) return ms;
  // Rounds to the nearest millisecond, then lifts 0 to 1: 10 ms at scale 0.01 gives 0.1, rounds to
  // 0 and returns 1.
  const auto scaled = static_cast<uint64_t>(std::llround(static_cast<double>(ms) * scale));
  return scaled == 0 ? 1 : scaled;
}

}  // namespace VeskCloud
