/*
 * Samples a process from its /proc entries, works out latency percentiles, and raises this
 * process's own descriptor limit. The three parts share no state.
 */
#include "tools/imload/server_probe.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace imload {

// Each source is read on its own; one that cannot be opened leaves its field at the default, as
// with pid 0, which has no /proc entry.
ProcessSample SampleProcess(int pid) {
  ProcessSample s;
  const std::string base = "/proc/" + std::to_string(pid);
  if (std::FILE* f = std::fopen((base + "/status").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "VmRSS:", 6) == 0) {
        s.rss_kib = std::strtol(line + 6, nullptr, 10);
        break;
      }
    }
    std::fclose(f);
  }
  if (std::FILE* f = std::fopen((base + "/stat").c_str(), "r")) {
    char line[1024];
    // utime and stime are the 14th and 15th fields; the name (2nd) is in
    // parentheses and may hold spaces, so count from its closing one.
    if (std::fgets(line, sizeof line, f)) {
      if (const char* p = std::strrchr(line, ')')) {
        unsigned long utime = 0, stime = 0;
        // Ticks are multiplied before dividing: 280 ticks at 100 per second give 2800 ms, where
        // dividing first would give 2000.
        if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                        &stime) == 2)
          s.cpu_ms = static_cast<long>((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
      }
    }
    std::fclose(f);
  }
  if (DIR* d = opendir((base + "/fd").c_str())) {
    long n = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    s.descriptors = n;
  }
  return s;
}

// Nearest rank, sorting in place on first use: of 10 samples, 0.50 takes the 5th and 0.99 the
// 10th. No samples give 0.
std::int64_t LatencySummary::Percentile(double q) {
  if (samples_.empty()) return 0;
  if (!sorted_) {
    std::sort(samples_.begin(), samples_.end());
    sorted_ = true;
  }
  const double rank = std::ceil(q * static_cast<double>(samples_.size()));
  const std::size_t i = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return samples_[std::min(i, samples_.size() - 1)];
}

std::int64_t LatencySummary::Max() { return Percentile(1.0); }

// Raises the soft limit to wanted, capped by the hard limit, and never lowers it. Returns the
// limit in force, or -1 if it cannot be read.
long RaiseDescriptorLimit(long wanted) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return -1;
  rlim_t target = r.rlim_max;
  if (wanted > 0 && static_cast<rlim_t>(wanted) < target) target = static_cast<rlim_t>(wanted);
  if (target > r.rlim_cur) {
    r.rlim_cur = target;
    // A failed call leaves the unapplied target in r, so the real limit is read back.
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) getrlimit(RLIMIT_NOFILE, &r);
  }
  return static_cast<long>(r.rlim_cur);
}

}  // namespace imload
