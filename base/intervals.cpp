/*
 * Scales durations by one process-wide factor, which is 1 until a test changes it.
 */
#include "base/intervals.h"

#include <atomic>
#include <cmath>

namespace deskhost::internal {
namespace {
std::atomic<double> g_scale{1.0};
}  // namespace

std::chrono::nanoseconds Scaled(std::chrono::nanoseconds interval) {
  const double scale = g_scale.load(std::memory_order_relaxed);
  // Skips the conversion to double, which could round very long intervals.
  if (scale == 1.0) return interval;
  return std::chrono::nanoseconds(
      static_cast<int64_t>(std::llround(static_cast<double>(interval.count()) * scale)));
}

void SetTimeScaleForTesting(double factor) {
  // Zero or negative factors leave the scale unchanged.
  if (factor > 0) g_scale.store(factor, std::memory_order_relaxed);
}

}  // namespace deskhost::internal
