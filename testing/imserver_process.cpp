/*
 * Runs the server through a ServerLink, which hides how each platform reaches the process. Start
 * launches it and reads its output until both ports are known; after that, Command writes a line
 * and reads until the matching answer comes. A held link_ marks a started server, and a port of
 * zero one not yet reported. Stop clears both, so the same object can be started again.
 */
#include "testing/imserver_process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "testing/server_link.h"

#ifndef IMSERVER_BINARY_PATH
#define IMSERVER_BINARY_PATH "imserver"
#endif

namespace lumora::testing {

const char kDefaultUsersJson[] =
    R"({"appKey": "k1", "users": [{"token": "t-alice", "userId": "alice"},)"
    R"( {"token": "t-bob", "userId": "bob"}]})";

namespace {

bool ParsePortLine(const std::string& line, const std::string& prefix, std::uint16_t* port) {
  if (line.rfind(prefix + " ", 0) != 0) return false;
  std::size_t colon = line.rfind(':');
  if (colon == std::string::npos) return false;
  *port = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
  return *port != 0;
}

int MsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A deadline that has passed gives 0, not a negative timeout.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ImServerProcess::ImServerProcess() = default;

ImServerProcess::~ImServerProcess() { Stop(); }

std::string ImServerProcess::DefaultBinary() {
  const char* set = std::getenv("IMSERVER_BINARY");
  // A variable that is set but empty counts as not set.
  return set != nullptr && *set != '\0' ? set : IMSERVER_BINARY_PATH;
}

std::string ImServerProcess::navi_server() const {
  return "127.0.0.1:" + std::to_string(http_port_);
}

std::string ImServerProcess::navi_url() const { return "http://" + navi_server() + "/navi.xml"; }

long ImServerProcess::pid() const { return link_ ? link_->pid() : -1; }

bool ImServerProcess::Start(const Options& options, std::string* error) {
  auto fail = [&](const std::string& why) {
    std::string text = "imserver: " + why;
    if (link_) {
      // Has to be read before Stop below, which drops the link.
      const std::string said = link_->Diagnostics();
      if (!said.empty()) text += "; it said: " + said;
    }
    // Tests that pass no error pointer still show why.
    if (error != nullptr) *error = text;
    std::fprintf(stderr, "%s\n", text.c_str());
    Stop(1000);
    return false;
  };
  if (link_) return fail("already running");
  const std::string binary = options.binary.empty() ? DefaultBinary() : options.binary;
  // Port 0 lets the system pick a free port, so servers running side by side do not collide. The
  // real numbers come from the output.
  std::vector<std::string> args = {"--vmtp", "127.0.0.1:0", "--http", "127.0.0.1:0"};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  std::string why;
  link_ = StartServerLink(binary, args, options.users_json, &why);
  if (!link_) return fail(why);

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.start_timeout_ms);
  // The two lines may come in either order with other lines between them, which are dropped. One
  // deadline covers them all.
  while (vmtp_port_ == 0 || http_port_ == 0) {
    std::string line;
    if (!link_->ReadLine(&line, MsLeft(deadline))) return fail("did not report its ports");
    ParsePortLine(line, "vmtp", &vmtp_port_);
    ParsePortLine(line, "http", &http_port_);
  }
  return true;
}

bool ImServerProcess::Command(const std::string& line, std::string* reply, int timeout_ms,
                              std::vector<std::string>* printed) {
  if (!link_ || !link_->WriteLine(line)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::string answer;
    if (!link_->ReadLine(&answer, MsLeft(deadline))) return false;
    // Success needs the whole line to match, while an error is known by its beginning because a
    // reason may follow. For "page-size 10", "ok page-size 10" gives true, "error page-size 10:
    // ..." gives false with a reply, and other lines go to printed.
    bool ok = answer == "ok " + line;
    if (ok || answer.rfind("error " + line, 0) == 0) {
      if (reply) *reply = answer;
      return ok;
    }
    if (printed) printed->push_back(answer);
  }
}

int ImServerProcess::Stop(int timeout_ms) {
  int status = -1;
  if (link_) {
    // The result is not needed: if the server has already ended, Finish still collects its status.
    link_->WriteLine("quit");
    status = link_->Finish(timeout_ms);
    link_.reset();
  }
  // Start reads lines only while a port is zero, so old numbers would make the next start return
  // at once with them.
  vmtp_port_ = http_port_ = 0;
  return status;
}

}  // namespace lumora::testing
