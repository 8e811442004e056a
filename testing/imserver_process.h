// Starts the local IM service as a child process for tests: writes the users
// file, reads the two address lines, sends stdin commands and stops it.
// Windows test programs run under Wine and start the Linux build's imserver
// natively (see server_link.h); everything here is the same on both sides.
//
// Threads: one owner (the test's thread) calls everything; the object is not
// shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumora::testing {

class ServerLink;

// {"appKey": "k1", "users": alice (t-alice) and bob (t-bob)}.
extern const char kDefaultUsersJson[];

class ImServerProcess {
 public:
  struct Options {
    std::string users_json = kDefaultUsersJson;
    std::vector<std::string> extra_args;  // fault flags, e.g. {"--cipher"}
    std::string binary;                   // empty: DefaultBinary()
    int start_timeout_ms = 10000;
  };

  ImServerProcess();
  ~ImServerProcess();
  ImServerProcess(const ImServerProcess&) = delete;
  ImServerProcess& operator=(const ImServerProcess&) = delete;

  // The built imserver (environment IMSERVER_BINARY overrides). In the
  // Windows build this is the Linux build's imserver, a Linux path.
  static std::string DefaultBinary();

  // Starts the process and waits for both address lines. Sets SIGPIPE to be
  // ignored in this process (POSIX).
  bool Start(const Options& options, std::string* error = nullptr);
  bool Start() { return Start(Options{}); }

  std::uint16_t vmtp_port() const { return vmtp_port_; }
  std::uint16_t http_port() const { return http_port_; }
  // "127.0.0.1:PORT" of the HTTP side: what the server-info call takes.
  std::string navi_server() const;
  std::string navi_url() const;  // "http://127.0.0.1:PORT/navi.xml"
  // The server's process id as the system it runs on numbers it.
  long pid() const;

  // Sends one command line and waits for its "ok"/"error" answer; true on
  // "ok". `reply` receives the answer line, `printed` the lines that came
  // before it (such as the line of "counts").
  bool Command(const std::string& line, std::string* reply = nullptr, int timeout_ms = 5000,
               std::vector<std::string>* printed = nullptr);

  // Sends "quit" and waits; kills the process if it does not end in time.
  // Returns the exit status (-1 when it had to be killed or never ran).
  int Stop(int timeout_ms = 5000);

 private:
  std::unique_ptr<ServerLink> link_;
  std::uint16_t vmtp_port_ = 0;
  std::uint16_t http_port_ = 0;
};

}  // namespace lumora::testing
