// imserver: a local IM service for tests, the demo and load runs.
//
//   imserver --vmtp 127.0.0.1:0 --http 127.0.0.1:0 --users FILE [fault flags]
//
// Prints "vmtp IP:PORT" and "http IP:PORT" once listening, then takes one
// command per line on standard input and answers each with "ok <command>" or
// "error <command>: <reason>". Ends on "quit", SIGINT or SIGTERM.
//
// Threads: the main thread waits for the end signal; one thread reads
// standard input; the HTTP and VMTP servers run their own.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/imserver/imserver_state.h"
#include "tools/imserver/navi_http_server.h"
#include "tools/imserver/vmtp_server.h"

namespace imserver {
namespace {

// Configures and runs the local service as a process. Command-line flags and lines on standard
// input both end in Apply, which changes the shared FaultSwitches or posts an action to the VMTP
// loop and returns an empty string or the reason for refusal. Flags are applied before the servers
// exist, so the commands that need a running server are refused there. Main then blocks the end
// signals, opens the message file, listens, starts both servers, prints their addresses and sleeps
// until a signal arrives.
constexpr char kUsage[] =
    "usage: imserver --vmtp IP:PORT --http IP:PORT --users FILE [--data FILE]\n"
    "  [--delivery push|notify] [--page-size N] [--connack-delay MS] [--drop-connack] [--refuse "
    "STATUS] [--drop-acks]\n"
    "  [--trickle] [--cipher] [--type 0|1] [--open-mp] [--navi-status STATUS [CODE]]\n"
    "  [--navi-chunked] [--navi-server HOST:PORT|own]\n"
    "commands on stdin: connack-delay MS | drop-connack on|off | refuse STATUS |\n"
    "  drop-acks on|off | close | disconnect REASON [TEXT] | trickle on|off |\n"
    "  corrupt-checksum | big-queryack | cipher on|off | navi-status STATUS [CODE] |\n"
    "  navi-chunked on|off | open-mp on|off | delivery push|notify | page-size N |\n"
    "  setting USER TARGET TYPE KEY VALUE | navi-server HOST:PORT|own |\n"
    "  vmtp-refuse on|off | counts | drop-next puback|queryack|none | lose-pull |\n"
    "  realtime on|off | quit\n";

// Splits at the last colon, so colons within the host part stay in it. Port 0 is accepted and
// leaves the choice to the system. An empty port needs the check of its own, as strtol would read
// it as a valid 0. *ip may already be written when false is returned.
bool SplitAddress(const std::string& text, std::string* ip, std::uint16_t* port) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *ip = text.substr(0, colon);
  char* end = nullptr;
  long p = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || p < 0 || p > 65535 || colon + 1 == text.size()) return false;
  *port = static_cast<std::uint16_t>(p);
  return true;
}

// Leaves *value untouched when the word is not recognised.
bool ParseOnOff(const std::string& word, bool* value) {
  if (word == "on" || word == "1")
    *value = true;
  else if (word == "off" || word == "0")
    *value = false;
  else
    return false;
  return true;
}

// Both bounds are inclusive and the whole word must be a number, so "12x" is refused. A number too
// large for strtol comes back as the largest long and fails the range check.
bool ParseInt(const std::string& word, int lo, int hi, int* value) {
  char* end = nullptr;
  long v = std::strtol(word.c_str(), &end, 10);
  if (word.empty() || *end != '\0' || v < lo || v > hi) return false;
  *value = static_cast<int>(v);
  return true;
}

// Applies one switch or action; `args` excludes the name. Returns "" or the
// reason it was refused.
std::string Apply(const std::string& name, const std::vector<std::string>& args,
                  FaultSwitches& faults, VmtpServer* vmtp) {
  // A missing argument reads as an empty string, which the parsers below refuse, so most commands
  // need no check of the argument count.
  auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  bool on = false;
  int n = 0;
  if (name == "connack-delay") {
    if (!ParseInt(arg(0), 0, 600000, &n)) return "needs milliseconds";
    faults.Update([&](Faults& f) { f.connack_delay_ms = n; });
  } else if (name == "drop-connack" || name == "drop-acks" || name == "trickle" ||
             name == "cipher" || name == "navi-chunked" || name == "open-mp") {
    // A bare name means on, which lets "--trickle" work as a plain flag, while "trickle off" on
    // standard input switches it back.
    if (args.empty())
      on = true;
    else if (!ParseOnOff(arg(0), &on))
      return "needs on or off";
    faults.Update([&](Faults& f) {
      if (name == "drop-connack") f.drop_connack = on;
      if (name == "drop-acks") f.drop_acks = on;
      if (name == "trickle") f.trickle = on;
      if (name == "cipher") f.cipher = on;
      if (name == "navi-chunked") f.navi_chunked = on;
      if (name == "open-mp") f.open_mp = on;
    });
  } else if (name == "refuse") {
    if (!ParseInt(arg(0), 0, 65535, &n)) return "needs a CONNACK status";
    faults.Update([&](Faults& f) { f.refuse_status = n; });
  } else if (name == "type") {
    if (!ParseInt(arg(0), 0, 1, &n)) return "needs 0 or 1";
    faults.Update([&](Faults& f) { f.alt_scramble = n == 1; });
  } else if (name == "navi-status") {
    int code = 0;
    if (!ParseInt(arg(0), 100, 599, &n)) return "needs an HTTP status";
    // The code is optional and falls back to 0, so "navi-status 503" also clears a code that an
    // earlier command had set.
    if (args.size() > 1 && !ParseInt(arg(1), 0, 99999, &code)) return "bad refusal code";
    faults.Update([&](Faults& f) {
      f.navi_status = n;
      f.navi_code = code;
    });
  } else if (name == "navi-server") {
    std::string ip;
    std::uint16_t port = 0;
    // The split is done only to check the form; the address is stored as typed. "own" is stored as
    // an empty string.
    if (arg(0) != "own" && !SplitAddress(arg(0), &ip, &port)) return "needs HOST:PORT or own";
    const std::string server = arg(0) == "own" ? std::string() : arg(0);
    faults.Update([&](Faults& f) { f.navi_server = server; });
  } else if (name == "vmtp-refuse" && vmtp) {
    if (!ParseOnOff(arg(0), &on)) return "needs on or off";
    std::promise<int> done;
    // SetAccepting runs on the loop thread and its result comes back through the promise. The
    // lambda refers to locals of this function, so the wait below must not be skipped. The
    // argument is inverted: "vmtp-refuse on" means not accepting.
    vmtp->Post([&] { done.set_value(vmtp->SetAccepting(!on)); });
    if (int rc = done.get_future().get(); rc != 0)
      return "cannot listen again: " + VeskCloud::os::ErrorText(rc);
  } else if (name == "counts") {
    const Faults f = faults.Get();
    // The figures go out on a line of their own, ahead of the "ok counts" line that ReadCommands
    // prints afterwards.
    PrintLine("counts navi " + std::to_string(f.navi_requests) + " vmtp " +
              std::to_string(f.vmtp_accepts));
  } else if (name == "delivery") {
    if (arg(0) != "push" && arg(0) != "notify") return "needs push or notify";
    const bool notify = arg(0) == "notify";
    faults.Update([&](Faults& f) { f.notify = notify; });
  } else if (name == "page-size") {
    if (!ParseInt(arg(0), 1, 100000, &n)) return "needs a page size of 1 or more";
    faults.Update([&](Faults& f) { f.page_size = n; });
  } else if (name == "setting" && vmtp) {
    int type = 0;
    if (args.size() < 5 || !ParseInt(arg(2), 0, 65535, &type))
      return "needs USER TARGET TYPE KEY VALUE";
    std::string value;
    // The value may have several words: "setting bob carol 1 mute yes please" stores "yes please".
    // The line was split at blanks, so a run of blanks comes back as one.
    for (std::size_t i = 4; i < args.size(); ++i) value += (i > 4 ? " " : "") + args[i];
    UserSetting setting{arg(0), arg(1), type, arg(3), value};
    std::promise<void> done;
    // The service does not lock, so the change is made on the loop thread. Waiting for it means
    // that "ok" is printed after PutSetting has run.
    vmtp->Post([&] {
      vmtp->service().PutSetting(setting);
      done.set_value();
    });
    done.get_future().wait();
  } else if (name == "drop-next") {
    if (arg(0) != "puback" && arg(0) != "queryack" && arg(0) != "none")
      return "needs puback, queryack or none";
    const std::string what = arg(0);
    // Naming one kind arms it and keeps the other as it was, so "drop-next puback" followed by
    // "drop-next queryack" leaves both armed. "none" clears both.
    faults.Update([&](Faults& f) {
      f.drop_next_puback = what == "puback" || (what != "none" && f.drop_next_puback);
      f.drop_next_queryack = what == "queryack" || (what != "none" && f.drop_next_queryack);
    });
  } else if (name == "lose-pull") {
    faults.Update([](Faults& f) { f.lose_next_pull = true; });
  } else if (name == "realtime") {
    if (!ParseOnOff(arg(0), &on)) return "needs on or off";
    faults.Update([&](Faults& f) { f.realtime = on; });
  } else if (name == "corrupt-checksum") {
    faults.Update([](Faults& f) { f.corrupt_next = true; });
  } else if (name == "big-queryack") {
    faults.Update([](Faults& f) { f.big_queryack = true; });
  } else if ((name == "close" || name == "disconnect") && vmtp) {
    int reason = 0;
    if (name == "disconnect" && !ParseInt(arg(0), 0, 65535, &reason)) return "needs a reason";
    std::string text;
    // Starts at 1 because argument 0 is the reason: "disconnect 3 going away" sends the text
    // "going away". For "close" the text is not used.
    for (std::size_t i = 1; i < args.size(); ++i) text += (i > 1 ? " " : "") + args[i];
    // Acknowledged only once the loop has acted.
    std::promise<void> done;
    vmtp->Post([&] {
      if (name == "close")
        vmtp->CloseAll();
      else
        vmtp->DisconnectAll(static_cast<std::uint16_t>(reason), text);
      done.set_value();
    });
    done.get_future().wait();
  } else {
    // Also the answer to vmtp-refuse, setting, close and disconnect when they are given as flags,
    // because vmtp is null at that point.
    return "unknown";
  }
  return "";
}

void ReadCommands(FaultSwitches& faults, VmtpServer& vmtp) {
  std::string line;
  while (std::getline(std::cin, line)) {
    // Drops the carriage return of CRLF input, which would otherwise stick to the last argument
    // and to the echoed reply.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::string name;
    in >> name;
    if (name.empty()) continue;
    if (name == "quit") {
      // The answer has to go out before the signal, since the process may end at any moment after
      // it.
      PrintLine("ok quit");
      kill(getpid(), SIGTERM);  // process-directed: the main thread's sigwait takes it
      return;
    }
    std::vector<std::string> args;
    for (std::string w; in >> w;) args.push_back(w);
    std::string refused = Apply(name, args, faults, &vmtp);
    // The reply repeats the full command line, so whoever drives the process can match it to the
    // command sent.
    PrintLine(refused.empty() ? "ok " + line : "error " + line + ": " + refused);
  }
  // End of input: keep serving until a signal ends the process.
}

// One descriptor per link: the soft limit a shell hands down (often 1024)
// would stop a load run's thousand sessions, so take what the hard limit
// allows.
void RaiseDescriptorLimit() {
  rlimit r{};
  // A failure is ignored: the process then runs with the limit it was given.
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Returns 0 for help, 2 for wrong usage and 1 when the users file, the message file or a port
// cannot be used. A normal run does not return but leaves through _Exit.
int Main(int argc, char** argv) {
  std::string vmtp_addr, http_addr, users_path, data_path;
  FaultSwitches faults;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A missing value becomes an empty string. For an address or the users file the check after
    // the loop turns that into a usage error; for --data it means memory only.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--vmtp")
      vmtp_addr = next();
    else if (a == "--http")
      http_addr = next();
    else if (a == "--users")
      users_path = next();
    else if (a == "--data")
      data_path = next();
    else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a.rfind("--", 0) == 0) {
      std::string name = a.substr(2);
      std::vector<std::string> args;
      // Takes the words up to the next one that starts with "--". "--navi-status 503 7" passes two
      // arguments, and "--trickle --cipher" passes none to trickle, which switches it on.
      while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0)
        args.push_back(argv[++i]);
      std::string refused = Apply(name, args, faults, nullptr);
      if (!refused.empty()) {
        std::cerr << "imserver: " << a << ": " << refused << "\n" << kUsage;
        return 2;
      }
    } else {
      std::cerr << "imserver: unexpected argument " << a << "\n" << kUsage;
      return 2;
    }
  }
  std::string vmtp_ip, http_ip, error;
  std::uint16_t vmtp_port = 0, http_port = 0;
  if (!SplitAddress(vmtp_addr, &vmtp_ip, &vmtp_port) ||
      !SplitAddress(http_addr, &http_ip, &http_port) || users_path.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  auto users = LoadUsers(users_path, &error);
  if (!users) {
    std::cerr << "imserver: " << error << "\n";
    return 1;
  }

  // Signals are taken by sigwait in the main thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must happen before a thread is created, because new threads inherit the mask. A thread without
  // it could receive SIGTERM and end the process by the default action, before sigwait sees the
  // signal.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a link that the peer has closed would otherwise raise SIGPIPE and end the process.
  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

  VmtpServer vmtp(*users, faults);
  HttpServer http(*users, faults);
  // Stored messages are filed before the port is opened, so a client cannot sign in and pull from
  // a half-filled log.
  if (!vmtp.Open(data_path, &error)) {
    std::cerr << "imserver: " << error << "\n";
    return 1;
  }
  if (int rc = vmtp.Listen(vmtp_ip, vmtp_port); rc != 0) {
    std::cerr << "imserver: cannot listen on " << vmtp_addr << ": " << VeskCloud::os::ErrorText(rc)
              << "\n";
    return 1;
  }
  if (int rc = http.Listen(http_ip, http_port); rc != 0) {
    std::cerr << "imserver: cannot listen on " << http_addr << ": " << VeskCloud::os::ErrorText(rc)
              << "\n";
    return 1;
  }
  // Needs the port that Listen obtained, not the one asked for: with port 0 the system picks it.
  http.SetVmtpAddress(vmtp_ip, vmtp.port());
  vmtp.Start();
  http.Start();
  PrintLine("vmtp " + vmtp_ip + ":" + std::to_string(vmtp.port()));
  PrintLine("http " + http_ip + ":" + std::to_string(http.port()));

  // The reader blocks in getline; it is left behind at exit.
  std::thread(ReadCommands, std::ref(faults), std::ref(vmtp)).detach();
  int sig = 0;
  // A signal that came in earlier is still pending, since it is blocked, and is taken here at
  // once.
  sigwait(&set, &sig);
  http.Stop();
  vmtp.Stop();
  // The stdin reader still refers to the servers: end without unwinding.
  std::fflush(stdout);
  // _Exit runs no destructors and flushes no streams, hence the fflush before it.
  std::_Exit(0);
}

}  // namespace
}  // namespace imserver

int main(int argc, char** argv) { return imserver::Main(argc, argv); }
