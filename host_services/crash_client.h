// The crash-report client: captured exceptions become JSON events that a
// background thread sends to the service named by the DSN. Without a DSN, or
// when sending fails, events go to a spool file in the data folder, which
// is capped (crash_spool.h) and sent at the next start that has a DSN.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crash_reporter.h"
#include "base/error.h"
#include "host_services/crash_dsn.h"
#include "host_services/crash_spool.h"

namespace deskhost::host_services {

// Longest single send before the event is spooled instead.
inline constexpr std::chrono::milliseconds kCrashSendTimeout{4000};

struct CrashClientOptions {
  std::string dsn;         // empty: spool only
  std::string spool_path;  // empty: DefaultSpoolPath()
  std::string product = "lumora";
  size_t spool_cap = kCrashSpoolCap;  // bytes
};

// Printed once per client, the first time the spool's cap drops events.
inline constexpr const char* kSpoolFullLine =
    "deskhost: crash spool is full; dropping its oldest events (";

// <data folder>/<product>/crash_spool.jsonl
std::string DefaultSpoolPath(const std::string& product);

class CrashClient final : public CrashReporter {
 public:
  // Starts the sending thread. With a DSN, the events spooled by earlier
  // runs are taken from the spool and queued first. A malformed DSN leaves
  // the client spooling only; init_status() tells why.
  explicit CrashClient(CrashClientOptions options);
  // Stops the sending thread, aborting a send in progress; events not yet
  // sent are spooled.
  ~CrashClient() override;

  CrashClient(const CrashClient&) = delete;
  CrashClient& operator=(const CrashClient&) = delete;

  const Status& init_status() const { return init_status_; }
  bool has_endpoint() const { return dsn_.has_value(); }
  const std::string& spool_path() const { return spool_path_; }

  // Queues the event; never blocks on the network. Any thread.
  void CaptureException(const CapturedException& exception) override;

  // Waits until every queued event is sent or spooled, or `timeout` passes.
  // At the limit the events still waiting (and the one being sent) are
  // spooled at once, so a process that exits next loses nothing. True when
  // all were sent. Any thread.
  bool Flush(std::chrono::milliseconds timeout) override;

 private:
  struct Pending {
    std::string json;
    bool spooled = false;  // written by Flush while still being sent
  };

  void SendLoop();  // the sending thread
  bool Send(const std::string& json);
  void Spool(const std::vector<std::string>& events);

  const std::string product_;
  std::string spool_path_;
  std::optional<CrashDsn> dsn_;
  Status init_status_;
  std::chrono::milliseconds send_timeout_;
  size_t spool_cap_;

  std::mutex mu_;
  std::condition_variable wake_;                // the sending thread waits for work
  std::condition_variable drained_;             // Flush waits for an empty queue
  std::deque<std::shared_ptr<Pending>> queue_;  // guarded by mu_
  std::shared_ptr<Pending> in_flight_;          // guarded by mu_
  bool all_sent_ = true;                        // guarded by mu_; since last Flush
  bool stopping_ = false;                       // guarded by mu_
  std::mutex spool_mu_;                         // serialises spool reads and writes
  bool told_spool_full_ = false;                // guarded by spool_mu_
  std::atomic<bool> cancel_{false};
  std::thread sender_;
};

// The build's DSN (CMake cache LUMORA_CRASH_DSN); empty when unset.
std::string BuildCrashDsn();

// $LUMORA_CRASH_DSN when set and not empty, else `build_dsn`. Any thread.
std::string ResolveCrashDsn(const std::string& build_dsn);

// Creates the client for `dsn` and installs it process-wide with
// SetCrashReporter. It is installed even when the DSN is malformed (then it
// spools only); the returned status says so. Main thread, at start.
Status InitCrashReporting(const std::string& dsn);

}  // namespace deskhost::host_services
