// The fault soak: two users, each a soak_peer process on the real
// libchatcore, chat both ways through imserver while faults fire at random
// from a printed seed. Afterwards nothing may be lost, doubled or stuck.
// SOAK_FAULTS and SOAK_SEED (environment) override the CI run's figures;
// scripts/soak runs long ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chatcore/platform/testing/temp_folder.h"
#include "testing/child_process.h"
#include "testing/imserver_process.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kCiSeed = 20261218;
constexpr int kCiFaults = 1000;
// Pause between two faults, ms (uniform).
constexpr int kMinGapMs = 40;
constexpr int kMaxGapMs = 200;
// A fault that cuts the link waits until both links have been up this long,
// so messages flow between cuts (the library reconnects after 5 s).
constexpr long long kUpBeforeCutMs = 2000;
// A message must arrive this long after the receiver's link is back.
constexpr long long kMaxDelayMs = 10000;
// Outcomes of sends whose acknowledgement was dropped take the 30 s
// acknowledgement time-out; the tail waits for them.
constexpr auto kSettle = 60s;

long long SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// One user: the process and every line it printed, read by a thread of its
// own (the pipe must never fill while the driver waits on the server).
class Peer {
 public:
  bool Start(const std::vector<std::string>& argv, const std::string& appdata) {
    if (!child_.Start(argv, {{"APPDATA", appdata}}, &error_)) return false;
    reader_ = std::thread([this] {
      std::string line;
      while (!stop_) {
        if (!child_.ReadLine(&line, 200)) {
          if (!child_.running()) break;
          continue;
        }
        if (line.rfind("status ", 0) == 0) {
          status_ = std::atoi(line.c_str() + 7);
          status_at_ = SteadyMs();
        }
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(line);
        read_at_.push_back(SteadyMs());
        cv_.notify_all();
      }
    });
    return true;
  }
  ~Peer() { Stop(); }
  void Stop() {
    if (!reader_.joinable()) return;
    child_.CloseInput();
    child_.Wait(10000);
    stop_ = true;
    reader_.join();
  }
  bool Send(const std::string& line) { return child_.WriteLine(line); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The lines read between `from` and `to` (steady ms), each after the time
  // this process read it: the library's own lines carry no time, and a gap
  // between a line's own time and its reading shows a starved reader.
  // `brief` leaves out the message module's lines (a few per message sent).
  std::string Between(long long from, long long to, bool brief = false) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (brief && lines_[i].rfind("tag:Message", 0) == 0) continue;
      if (read_at_[i] >= from && read_at_[i] <= to)
        out += "  " + std::to_string(read_at_[i]) + " | " + lines_[i] + "\n";
    }
    return out;
  }
  // Waits until `done` holds over the lines so far.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done(lines_); });
  }
  const std::string& error() const { return error_; }
  // Connected, and for at least `ms`.
  bool connected(long long ms = 0) const { return status_ == 0 && SteadyMs() - status_at_ >= ms; }

 private:
  lumora::testing::ChildProcess child_;
  std::string error_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<int> status_{-1};
  std::atomic<long long> status_at_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<long long> read_at_;  // steady ms, one per line
};

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// What one user's lines say.
struct Seen {
  std::set<long long> queued;
  std::map<long long, int> outcomes;                // seq -> callbacks
  std::map<long long, long long> sent_at;           // seq -> success time
  std::set<long long> failed;                       // seq
  std::map<long long, int> received;                // other's seq -> callbacks
  std::map<long long, long long> received_at;       // other's seq -> first arrival
  std::vector<std::pair<long long, int>> statuses;  // (time, status)
  std::map<long long, int> rows_in;                 // other's seq -> stored rows
  std::map<long long, int> rows_out_status;         // own seq -> stored status
  std::map<long long, int> rows_out;                // own seq -> stored rows
  int unread_rows = 0;
  int unread_total = -1;
};

Seen Read(const std::vector<std::string>& lines) {
  Seen s;
  bool report = false;
  for (const std::string& line : lines) {
    const auto w = Words(line);
    if (w.empty()) continue;
    auto n = [&](size_t i) { return i < w.size() ? std::atoll(w[i].c_str()) : -1LL; };
    if (w[0] == "status") {
      s.statuses.emplace_back(n(2), static_cast<int>(n(1)));
    } else if (w[0] == "queued") {
      s.queued.insert(n(1));
    } else if (w[0] == "sent") {
      s.outcomes[n(1)]++;
      if (n(2) == 0)
        s.sent_at[n(1)] = n(3);
      else
        s.failed.insert(n(1));
    } else if (w[0] == "failed") {
      s.outcomes[n(1)]++;
      s.failed.insert(n(1));
    } else if (w[0] == "recv") {
      if (s.received[n(2)]++ == 0) s.received_at[n(2)] = n(4);
    } else if (w[0] == "row") {
      report = true;
      // DIR STATUS SENDER SEQ ID; direction 2 is received.
      if (n(1) == 2) {
        s.rows_in[n(4)]++;
        if (n(2) == 0) s.unread_rows++;
      } else {
        s.rows_out[n(4)]++;
        s.rows_out_status[n(4)] = static_cast<int>(n(2));
      }
    } else if (w[0] == "unread") {
      report = true;
      s.unread_total = static_cast<int>(n(1));
    }
  }
  (void)report;
  return s;
}

// When the receiver's link last came back before `t` (status 0), or -1.
long long LastBackBefore(const Seen& s, long long t) {
  long long back = -1;
  for (const auto& [at, status] : s.statuses)
    if (at <= t && status == 0) back = at;
  return back;
}

// What happened around a late message: the faults fired, the sends asked and
// every line the receiver printed from shortly before `from` until just after `arrived`.
std::string LateTimeline(const std::vector<std::string>& faults, Peer& receiver, long long from,
                         long long arrived) {
  constexpr long long kMargin = 2000;
  std::string out = "faults and sends:\n";
  for (const std::string& f : faults) {
    const long long t = std::atoll(f.c_str());
    if (t >= from - kMargin && t <= arrived + kMargin) out += "  " + f + "\n";
  }
  return out + "receiver (read at | line):\n" +
         receiver.Between(from - kMargin, arrived + kMargin, true);
}

class Soak : public ::testing::Test {
 protected:
  void StartServer(bool fresh) {
    lumora::testing::ImServerProcess::Options o;
    o.extra_args = {"--data", data_};
    if (!fresh) {
      o.extra_args.insert(o.extra_args.end(),
                          {"--vmtp", "127.0.0.1:" + std::to_string(vmtp_port_), "--http",
                           "127.0.0.1:" + std::to_string(http_port_)});
    }
    std::string error;
    server_ = std::make_unique<lumora::testing::ImServerProcess>();
    // A port of the previous run may still be in its last state for a moment.
    for (int i = 0; i < 50 && !server_->Start(o, &error); ++i) {
      server_ = std::make_unique<lumora::testing::ImServerProcess>();
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(server_->vmtp_port(), 0) << error;
    vmtp_port_ = server_->vmtp_port();
    http_port_ = server_->http_port();
  }

  VeskCloud::testing::TempFolder folder_{"soak"};
  std::string data_;
  std::unique_ptr<lumora::testing::ImServerProcess> server_;
  uint16_t vmtp_port_ = 0, http_port_ = 0;
};

TEST_F(Soak, NothingLostDoubledOrStuckUnderFaults) {
  const uint64_t seed = EnvNumber("SOAK_SEED", kCiSeed);
  const int faults = static_cast<int>(EnvNumber("SOAK_FAULTS", kCiFaults));
  std::printf("soak: seed %llu, %d faults\n", static_cast<unsigned long long>(seed), faults);
  std::fflush(stdout);
  ASSERT_TRUE(folder_.valid());
  const std::string dir = folder_.folder();
  data_ = dir + "imserver.db";
  StartServer(true);
  Peer alice, bob;
  std::filesystem::create_directories(dir + "alice");
  std::filesystem::create_directories(dir + "bob");
  ASSERT_TRUE(alice.Start(
      {SOAK_PEER_PATH, CHATCORE_LIBRARY_PATH, server_->navi_server(), "t-alice", "alice", "bob"},
      dir + "alice"))
      << alice.error();
  ASSERT_TRUE(bob.Start(
      {SOAK_PEER_PATH, CHATCORE_LIBRARY_PATH, server_->navi_server(), "t-bob", "bob", "alice"},
      dir + "bob"))
      << bob.error();
  auto connected = [](const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.rfind("status 0 ", 0) == 0; });
  };
  ASSERT_TRUE(alice.WaitFor(connected, 30s));
  ASSERT_TRUE(bob.WaitFor(connected, 30s));

  std::mt19937_64 rng(seed);
  auto roll = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  long long next_seq[2] = {1, 1};
  Peer* peers[2] = {&alice, &bob};
  std::map<std::string, int> fired;
  std::vector<std::string> timeline;
  bool notify = false, realtime = true, trickle = false, slow_connack = false;
  auto command = [&](const std::string& line) { ASSERT_TRUE(server_->Command(line)) << line; };
  for (int f = 0; f < faults; ++f) {
    for (int p = 0; p < 2; ++p) {
      if (roll(3) != 0) continue;
      // With the time written: the peer's "queued" line tells how long it
      // took to answer (a starved peer answers late).
      timeline.push_back(std::to_string(SteadyMs()) + " send " + (p == 0 ? "alice " : "bob ") +
                         std::to_string(next_seq[p]));
      peers[p]->Send("send " + std::to_string(next_seq[p]++));
    }
    // The library waits 5 s before it reconnects: a fault that cuts the link
    // fires only while both links have been up a while, then at even odds.
    std::string kind, state;  // state: what a switch was turned to
    if (alice.connected(kUpBeforeCutMs) && bob.connected(kUpBeforeCutMs) && roll(2) == 0) {
      switch (roll(5)) {
        case 0:
          kind = "close";
          command("close");
          break;
        case 1:
          kind = "drop-queryack";
          // The 30 s acknowledgement time-out of the shipped library is not
          // shortened: the lost answer is followed by the loss of its link.
          command("drop-next queryack");
          std::this_thread::sleep_for(std::chrono::milliseconds(kMaxGapMs));
          command("close");
          command("drop-next none");
          break;
        case 2:
          kind = "lose-pull";
          command("lose-pull");
          break;
        case 3:
          kind = "corrupt-checksum";
          command("corrupt-checksum");
          break;
        default:
          kind = "restart";
          server_->Stop();
          StartServer(false);
          // Switches live in the process: the new one starts with defaults.
          notify = false, realtime = true, trickle = false, slow_connack = false;
          break;
      }
    } else {
      switch (roll(5)) {
        case 0:
          kind = "drop-puback";
          command("drop-next puback");
          break;
        case 1:
          kind = "trickle";
          trickle = !trickle;
          state = std::string("trickle ") + (trickle ? "on" : "off");
          command(state);
          break;
        case 2:
          kind = "connack-delay";
          slow_connack = !slow_connack;
          state = std::string("connack-delay ") + (slow_connack ? "1500" : "0");
          command(state);
          break;
        case 3:
          kind = "delivery";
          notify = !notify;
          state = std::string("delivery ") + (notify ? "notify" : "push");
          command(state);
          break;
        default:
          kind = "realtime";
          realtime = !realtime;
          state = std::string("realtime ") + (realtime ? "on" : "off");
          command(state);
          break;
      }
    }
    if (HasFatalFailure()) return;
    fired[kind]++;
    timeline.push_back(std::to_string(SteadyMs()) + " " + kind +
                       (state.empty() ? "" : " (" + state + ")"));
    std::this_thread::sleep_for(std::chrono::milliseconds(kMinGapMs + roll(kMaxGapMs - kMinGapMs)));
  }
  // Heal, then let everything settle.
  command("trickle off");
  command("connack-delay 0");
  command("realtime on");
  command("delivery push");
  const long long healed_at = SteadyMs();
  auto all_settled = [&] {
    const Seen a = Read(alice.Lines()), b = Read(bob.Lines());
    if (static_cast<long long>(a.outcomes.size()) < next_seq[0] - 1) return false;
    if (static_cast<long long>(b.outcomes.size()) < next_seq[1] - 1) return false;
    for (const auto& [seq, t] : a.sent_at)
      if (!b.received.count(seq)) return false;
    for (const auto& [seq, t] : b.sent_at)
      if (!a.received.count(seq)) return false;
    return true;
  };
  while (!all_settled() && std::chrono::milliseconds(SteadyMs() - healed_at) < kSettle)
    std::this_thread::sleep_for(200ms);

  for (Peer* p : peers) {
    const size_t before = p->Lines().size();
    ASSERT_TRUE(p->Send("report"));
    ASSERT_TRUE(p->WaitFor(
        [&](const std::vector<std::string>& l) {
          return l.size() > before && std::find(l.begin() + before, l.end(), "end") != l.end();
        },
        30s));
  }
  // SOAK_LOG names a folder for the peers' lines, each after the time it was
  // read, and the faults and sends (kept for a failing seed).
  if (const char* log = std::getenv("SOAK_LOG"); log != nullptr && *log != '\0') {
    for (int p = 0; p < 2; ++p) {
      FILE* f =
          std::fopen((std::string(log) + "/" + (p == 0 ? "alice" : "bob") + ".log").c_str(), "w");
      if (f == nullptr) continue;
      std::fputs(peers[p]->Between(0, SteadyMs()).c_str(), f);
      std::fclose(f);
    }
    if (FILE* f = std::fopen((std::string(log) + "/faults.log").c_str(), "w")) {
      for (const std::string& l : timeline) std::fprintf(f, "%s\n", l.c_str());
      std::fclose(f);
    }
  }
  const Seen seen[2] = {Read(alice.Lines()), Read(bob.Lines())};
  const char* names[2] = {"alice", "bob"};
  long long longest = 0;
  int successes = 0, failures = 0;
  for (int p = 0; p < 2; ++p) {
    const Seen& me = seen[p];
    const Seen& other = seen[1 - p];
    SCOPED_TRACE(names[p]);
    // Every send ends in exactly one outcome; a failed one is stored as failed.
    for (long long seq = 1; seq < next_seq[p]; ++seq) {
      EXPECT_EQ(me.outcomes.count(seq) ? me.outcomes.at(seq) : 0, 1) << "outcomes of " << seq;
      if (me.failed.count(seq)) {
        EXPECT_EQ(me.rows_out_status.count(seq) ? me.rows_out_status.at(seq) : -1, 20)
            << "failed send " << seq;
      }
      EXPECT_LE(me.rows_out.count(seq) ? me.rows_out.at(seq) : 0, 1) << "own rows of " << seq;
    }
    successes += static_cast<int>(me.sent_at.size());
    failures += static_cast<int>(me.failed.size());
    // Every acknowledged message is stored once and delivered once at the
    // other side; nothing at all is doubled.
    for (const auto& [seq, at] : me.sent_at) {
      EXPECT_EQ(other.rows_in.count(seq) ? other.rows_in.at(seq) : 0, 1) << "stored " << seq;
      EXPECT_EQ(other.received.count(seq) ? other.received.at(seq) : 0, 1) << "delivered " << seq;
      if (!other.received_at.count(seq)) continue;
      const long long arrived = other.received_at.at(seq);
      const long long from = std::max(at, LastBackBefore(other, arrived));
      longest = std::max(longest, arrived - from);
      EXPECT_LE(arrived - from, kMaxDelayMs)
          << "delay of " << seq << " (acknowledged " << at << ", receiver back "
          << LastBackBefore(other, arrived) << ", arrived " << arrived << ")\n"
          << LateTimeline(timeline, *peers[1 - p], from, arrived);
    }
    for (const auto& [seq, n] : other.received) EXPECT_EQ(n, 1) << "delivered " << seq;
    for (const auto& [seq, n] : other.rows_in) EXPECT_EQ(n, 1) << "stored " << seq;
    // The unread total is what the store holds unread.
    EXPECT_EQ(me.unread_total, me.unread_rows);
  }
  std::string kinds;
  for (const auto& [k, n] : fired) kinds += " " + k + ":" + std::to_string(n);
  std::printf(
      "soak: seed %llu: %d faults (%s), %lld messages sent, %d acknowledged, %d failed, longest "
      "delivery delay %lld ms\n",
      static_cast<unsigned long long>(seed), faults, kinds.c_str() + 1,
      next_seq[0] + next_seq[1] - 2, successes, failures, longest);
  alice.Stop();
  bob.Stop();
  server_->Stop();
}

}  // namespace
