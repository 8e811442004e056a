// What the load tool reads about the server process from /proc, and the
// delivery-latency summary it prints. Linux only.
//
// Threads: plain functions and a value type; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imload {

// Resident memory (VmRSS, KiB), open descriptors and CPU time used (user
// and system, ms) of process `pid`; -1 for what could not be read (the
// process is gone).
struct ProcessSample {
  long rss_kib = -1;
  long descriptors = -1;
  long cpu_ms = -1;
};
ProcessSample SampleProcess(int pid);

// Latencies in microseconds; the percentiles of what was added.
class LatencySummary {
 public:
  void Add(std::int64_t us) {
    samples_.push_back(us);
    sorted_ = false;
  }
  std::size_t count() const { return samples_.size(); }
  // Nearest-rank percentile (0 < q <= 1); 0 when empty. Sorts on first use
  // after an Add.
  std::int64_t Percentile(double q);
  std::int64_t Max();

 private:
  std::vector<std::int64_t> samples_;
  bool sorted_ = true;
};

// Raises the soft descriptor limit to the hard one (or to `wanted` when
// lower); returns the soft limit now in force.
long RaiseDescriptorLimit(long wanted);

}  // namespace imload
