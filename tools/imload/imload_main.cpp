// imload: load on the local IM service. Signs in many sessions at once,
// has them send each other private messages at a steady overall rate, then
// raises the rate step by step until the delivery latency bends, and reports
// connect time, throughput, latency, and the server's memory and descriptors.
// Exits 1 when a message was lost, doubled or refused, a session ended, the
// server's memory grew beyond the tolerance during the steady run, or
// descriptors stayed open after the sessions left; 2 on bad arguments.
//
//   imload --vmtp IP:PORT [--pid SERVER_PID] [--sessions N] [--rate R]
//          [--seconds S] [--ramp-seconds S] [--knee-ms MS] [--max-rate R]
//          [--rss-tolerance PERCENT]
//
// Threads: the main thread only.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/imload/load_run.h"
#include "tools/imload/server_probe.h"

namespace imload {
namespace {

constexpr char kUsage[] =
    "usage: imload --vmtp IP:PORT [--pid SERVER_PID] [--sessions N] [--rate R]\n"
    "  [--seconds S] [--ramp-seconds S] [--knee-ms MS] [--max-rate R] [--rss-tolerance PERCENT]\n";
// Descriptors beyond one per session: the loop's own, standard streams.
constexpr long kSpareDescriptors = 64;
constexpr int kCloseSettleMs = 15000;
constexpr int kSettlePollMs = 50;

struct Options {
  RunOptions run;
  int pid = 0;
  double rate = 100;
  double seconds = 60;
  double ramp_seconds = 5;  // 0: no ramp
  double knee_ms = 100;
  double max_rate = 51200;
  double rss_tolerance = 10;  // percent
};

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    char* end = nullptr;
    const double number = std::strtod(v, &end);
    const bool numeric = *v != '\0' && *end == '\0' && number >= 0;
    if (a == "--vmtp") {
      const std::string s = v;
      const std::size_t colon = s.rfind(':');
      if (colon == std::string::npos) return false;
      o->run.ip = s.substr(0, colon);
      o->run.port = static_cast<std::uint16_t>(std::atoi(s.c_str() + colon + 1));
    } else if (!numeric) {
      return false;
    } else if (a == "--pid") {
      o->pid = static_cast<int>(number);
    } else if (a == "--sessions") {
      o->run.sessions = static_cast<int>(number);
    } else if (a == "--rate") {
      o->rate = number;
    } else if (a == "--seconds") {
      o->seconds = number;
    } else if (a == "--ramp-seconds") {
      o->ramp_seconds = number;
    } else if (a == "--knee-ms") {
      o->knee_ms = number;
    } else if (a == "--max-rate") {
      o->max_rate = number;
    } else if (a == "--rss-tolerance") {
      o->rss_tolerance = number;
    } else {
      return false;
    }
  }
  return o->run.port != 0 && o->run.sessions >= 2 && o->rate > 0 && o->seconds > 0;
}

double Ms(std::int64_t us) { return static_cast<double>(us) / 1000.0; }

long CpuBetween(const ProcessSample& a, const ProcessSample& b) {
  return a.cpu_ms >= 0 && b.cpu_ms >= 0 ? b.cpu_ms - a.cpu_ms : -1;
}

double Mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// One line per step; true when nothing was lost, doubled or refused.
// `cpu_ms`: the server's CPU time over the step (-1: unknown), which unlike
// latency does not depend on what else the machine runs.
bool PrintStep(const StepResult& r, long cpu_ms) {
  std::printf(
      "imload: %7.0f msg/s for %3.0f s: sent %llu (%.0f/s), delivered %llu (%.0f/s), "
      "latency p50 %.2f ms, p99 %.2f ms, max %.2f ms",
      r.rate, r.seconds, static_cast<unsigned long long>(r.sent), r.sent_per_s,
      static_cast<unsigned long long>(r.delivered), r.received_per_s, Ms(r.p50_us), Ms(r.p99_us),
      Ms(r.max_us));
  if (cpu_ms >= 0 && r.sent > 0)
    std::printf(", server CPU %.1f ms per 1000 messages",
                1000.0 * static_cast<double>(cpu_ms) / static_cast<double>(r.sent));
  std::printf("\n");
  const bool ok = r.drained && r.duplicates == 0 && r.refused == 0 && r.starved_sessions == 0;
  if (!ok) {
    std::printf(
        "imload:   LOSS: %llu of %llu not delivered, %llu doubled, %llu acknowledged, %llu "
        "refused, %d sessions starved\n",
        static_cast<unsigned long long>(r.sent - r.delivered),
        static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.duplicates),
        static_cast<unsigned long long>(r.acked), static_cast<unsigned long long>(r.refused),
        r.starved_sessions);
  }
  std::fflush(stdout);
  return ok;
}

int Main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const long wanted = o.run.sessions + kSpareDescriptors;
  const long limit = RaiseDescriptorLimit(wanted);
  if (limit < wanted) {
    std::fprintf(stderr, "imload: %d sessions need %ld descriptors; the limit is %ld\n",
                 o.run.sessions, wanted, limit);
    return 1;
  }
  bool ok = true;
  const ProcessSample before = SampleProcess(o.pid);
  LoadRun run(o.run);
  std::int64_t connect_ms = 0;
  std::string error;
  if (!run.Connect(&connect_ms, &error)) {
    std::printf("imload: FAILED to sign in every session after %lld ms: %s\n",
                static_cast<long long>(connect_ms), error.c_str());
    return 1;
  }
  std::printf("imload: %d sessions signed in in %lld ms\n", o.run.sessions,
              static_cast<long long>(connect_ms));
  std::fflush(stdout);

  // The steady run, with the server's memory at its start, middle and end.
  const ProcessSample start = SampleProcess(o.pid);
  ProcessSample middle;
  const StepResult steady = run.RunStep(o.rate, o.seconds, [&] { middle = SampleProcess(o.pid); });
  const ProcessSample end = SampleProcess(o.pid);
  ok &= PrintStep(steady, CpuBetween(start, end));
  const bool server_alive = o.pid <= 0 || (end.rss_kib >= 0 && middle.rss_kib >= 0);
  if (!server_alive) {
    std::printf("imload: the server process %d is gone\n", o.pid);
    ok = false;
  } else if (o.pid > 0) {
    const long peak = std::max(middle.rss_kib, end.rss_kib);
    const double growth =
        start.rss_kib > 0 ? 100.0 * static_cast<double>(peak - start.rss_kib) / start.rss_kib : 0;
    const bool flat = start.rss_kib > 0 && growth <= o.rss_tolerance;
    // The service keeps every message (pulls and history are served from
    // memory): what it grew by, per message, tells that from a leak.
    const double per_message =
        steady.delivered > 0
            ? 1024.0 * static_cast<double>(end.rss_kib - start.rss_kib) / steady.delivered
            : 0;
    std::printf(
        "imload: server memory (VmRSS) start %.1f MiB, middle %.1f MiB, end %.1f MiB: %+.1f %% "
        "(%s %.0f %%), %.0f bytes per message kept\n",
        Mib(start.rss_kib), Mib(middle.rss_kib), Mib(end.rss_kib), growth,
        flat ? "within" : "BEYOND", o.rss_tolerance, per_message);
    ok &= flat;
  }

  // The ramp: the rate doubles until p99 passes the knee.
  double last_rate = o.rate;
  std::int64_t last_p99 = 0;
  bool knee = false;
  for (double rate = o.rate * 2; o.ramp_seconds > 0 && rate <= o.max_rate; rate *= 2) {
    const ProcessSample step_start = SampleProcess(o.pid);
    const StepResult r = run.RunStep(rate, o.ramp_seconds, nullptr);
    ok &= PrintStep(r, CpuBetween(step_start, SampleProcess(o.pid)));
    if (Ms(r.p99_us) > o.knee_ms || !r.drained) {
      std::printf(
          "imload: knee: p99 passed %.0f ms between %.0f msg/s (p99 %.2f ms) and %.0f "
          "msg/s (p99 %.2f ms)\n",
          o.knee_ms, last_rate, Ms(last_p99), rate, Ms(r.p99_us));
      knee = true;
      break;
    }
    last_rate = rate;
    last_p99 = r.p99_us;
  }
  if (o.ramp_seconds > 0 && !knee)
    std::printf("imload: knee: p99 stayed under %.0f ms up to %.0f msg/s\n", o.knee_ms, last_rate);

  const int live = run.live_sessions();
  if (live != o.run.sessions) {
    std::printf("imload: %d of %d sessions still signed in at the end\n", live, o.run.sessions);
    ok = false;
  }
  // Every link the sessions held must be closed by the server once they go.
  run.CloseAll();
  if (o.pid > 0 && server_alive) {
    ProcessSample after = SampleProcess(o.pid);
    for (int waited = 0; after.descriptors > before.descriptors && waited < kCloseSettleMs;
         waited += kSettlePollMs) {
      usleep(kSettlePollMs * 1000);
      after = SampleProcess(o.pid);
    }
    const bool released = after.descriptors <= before.descriptors;
    std::printf(
        "imload: server descriptors before %ld, with the sessions %ld, after they left "
        "%ld%s\n",
        before.descriptors, end.descriptors, after.descriptors, released ? "" : " (NOT RELEASED)");
    ok &= released;
  }
  std::printf("imload: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace imload

int main(int argc, char** argv) { return imload::Main(argc, argv); }
