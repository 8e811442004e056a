// Goals checked by a suite itself: the ratio of BM_<Group>_Store to
// BM_<Group>_Peer (mean real time, as scripts/bench prints it) against a
// limit. Each goal measured is printed to stderr; the suite exits non-zero
// when one is missed or its runs failed their own checks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench_goals {

struct Goal {
  const char* group;  // "BM_StoreHistoryPage"
  double limit;       // the store's time at most this many times the peer's
};

// Keeps each run's mean real time beside the console output.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      times_[r.benchmark_name()] = r.error_occurred ? -1 : r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // False when a goal is missed; goals whose runs were filtered out are
  // skipped.
  bool Check(const std::vector<Goal>& goals) const {
    bool all = true;
    for (const Goal& g : goals) {
      auto store = times_.find(std::string(g.group) + "_Store");
      auto peer = times_.find(std::string(g.group) + "_Peer");
      if (store == times_.end() || peer == times_.end()) continue;
      // A run that failed its own checks has no time (-1) and misses.
      const bool measured = store->second > 0 && peer->second > 0;
      const double ratio = measured ? store->second / peer->second : 0;
      const bool met = measured && ratio <= g.limit;
      all = all && met;
      std::fprintf(stderr, "%s: %.2fx bare SQL, goal <= %.1fx: %s\n", g.group, ratio, g.limit,
                   met ? "met" : "MISSED");
    }
    return all;
  }

 private:
  std::map<std::string, double> times_;
};

// The body of main() for a suite with goals.
inline int RunWithGoals(int argc, char** argv, const std::vector<Goal>& goals) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.Check(goals) ? 0 : 1;
}

}  // namespace bench_goals
