/*
 * Delivers crash events over HTTP from one background thread and writes those it cannot deliver to
 * a spool file. CaptureException queues an event, SendLoop posts it, and a failed post goes to
 * Spool. Flush and the destructor spool what is still waiting, and a later client with a DSN
 * queues it again. mu_ guards the queue and the in-flight event; spool_mu_ guards the file.
 */
#include "host_services/crash_client.h"

#include "base/console.h"
#include "base/intervals.h"
#include "host_services/crash_event.h"
#include "host_services/crash_spool.h"
#include "host_services/data_folder.h"
#include "host_services/http_post.h"

#include <cstdlib>
#include <filesystem>

// Settings of the build (CMake cache variables of the same names).
#ifndef LUMORA_CRASH_DSN
#define LUMORA_CRASH_DSN ""
#endif
#ifndef LUMORA_PRODUCT_NAME
#define LUMORA_PRODUCT_NAME "lumora"
#endif

namespace deskhost::host_services {

std::string DefaultSpoolPath(const std::string& product) {
  // Joined with the system's own separator, as its other paths are written.
  return (std::filesystem::path(DataFolder()) / product / "crash_spool.jsonl").string();
}

CrashClient::CrashClient(CrashClientOptions options)
    : product_(options.product),
      spool_path_(options.spool_path.empty() ? DefaultSpoolPath(options.product)
                                             : options.spool_path),
      send_timeout_(std::chrono::duration_cast<std::chrono::milliseconds>(
          internal::Scaled(kCrashSendTimeout))),
      spool_cap_(options.spool_cap) {
  // An empty DSN is not an error: dsn_ stays unset and captured events go to the spool.
  if (!options.dsn.empty()) {
    Result<CrashDsn> dsn = ParseCrashDsn(options.dsn);
    if (dsn.ok()) {
      dsn_ = std::move(dsn).value();
    } else {
      // The client still works after a bad DSN, spooling only; the caller learns of it through
      // init_status().
      init_status_ = dsn.error().Wrap("crash reporting");
    }
  }
  if (dsn_) {
    // Earlier runs' events go first; one that fails again is spooled again.
    // A spool that cannot be read stays where it is for a later start.
    Result<std::vector<std::string>> spooled = TakeSpooledEvents(spool_path_, spool_cap_);
    if (spooled.ok()) {
      // No lock is needed, as the sender thread does not exist yet.
      for (std::string& json : *spooled) {
        auto p = std::make_shared<Pending>();
        p->json = std::move(json);
        queue_.push_back(std::move(p));
      }
    }
  }
  // Started last, because SendLoop reads the members set above.
  sender_ = std::thread([this] { SendLoop(); });
}

CrashClient::~CrashClient() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  // HttpPost holds a pointer to this flag, so a post under way can be cut short and the join need
  // not wait for its full timeout.
  cancel_ = true;
  wake_.notify_all();
  sender_.join();
  std::vector<std::string> left;
  // After the join no other thread touches the queue, so it is read without mu_.
  for (auto& p : queue_) left.push_back(p->json);
  queue_.clear();
  if (!left.empty()) Spool(left);
}

void CrashClient::CaptureException(const CapturedException& exception) {
  auto p = std::make_shared<Pending>();
  p->json = CrashEventJson(exception, NewEventId(), product_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(p));
  }
  wake_.notify_all();
}

// Returns true only if the queue drained in time and no send had failed since the previous Flush;
// each call resets that record.
bool CrashClient::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  const bool drained =
      drained_.wait_for(lock, timeout, [&] { return queue_.empty() && in_flight_ == nullptr; });
  if (drained) {
    const bool ok = all_sent_;
    all_sent_ = true;
    return ok;
  }
  // Out of time: put everything still waiting on disk now.
  std::vector<std::string> left;
  if (in_flight_ && !in_flight_->spooled) {
    // Marked under mu_ before the write, so SendLoop does not spool the same event again if its
    // send fails.
    in_flight_->spooled = true;
    left.push_back(in_flight_->json);
  }
  for (auto& p : queue_) left.push_back(p->json);
  queue_.clear();
  all_sent_ = true;
  lock.unlock();
  Spool(left);
  return false;
}

void CrashClient::SendLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Stopping wins over a filled queue; the destructor spools the rest.
    if (stopping_) return;
    in_flight_ = std::move(queue_.front());
    queue_.pop_front();
    const std::string json = in_flight_->json;
    lock.unlock();

    // Runs without mu_, so CaptureException never waits for the network. With no DSN this is false
    // and the event goes to the spool.
    const bool sent = dsn_ && Send(json);

    lock.lock();
    if (!sent) {
      all_sent_ = false;
      if (!in_flight_->spooled) {
        in_flight_->spooled = true;
        lock.unlock();
        Spool({json});
        lock.lock();
      }
    }
    // Cleared only after any spooling here, so a Flush that sees the client drained knows the
    // write was attempted.
    in_flight_.reset();
    if (queue_.empty()) drained_.notify_all();
  }
}

bool CrashClient::Send(const std::string& json) {
  HttpRequest req;
  req.url = dsn_->EndpointUrl();
  req.headers = {"Content-Type: application/json", "X-Crash-Key: " + dsn_->key};
  req.body = json;
  req.timeout = send_timeout_;
  req.cancel = &cancel_;
  Result<long> status = HttpPost(req);
  // Only 2xx counts as delivered: 204 passes, 302 or 500 leads to the spool.
  return status.ok() && *status >= 200 && *status < 300;
}

void CrashClient::Spool(const std::vector<std::string>& events) {
  if (events.empty()) return;
  bool tell = false;
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(spool_mu_);
    // Nowhere else to put an event if the disk refuses too.
    Result<uint64_t> appended = AppendToSpool(spool_path_, events, spool_cap_);
    if (appended.ok() && *appended > 0) {
      dropped = *appended;
      // Decided under the lock and printed after it, so two threads cannot both announce a full
      // spool.
      tell = !told_spool_full_;
      told_spool_full_ = true;
    }
  }
  // Once: the spool's own count line keeps the running total.
  if (tell) {
    PrintLine(std::string(kSpoolFullLine) + std::to_string(dropped) + " so far, counted in " +
              spool_path_ + ")");
  }
}

std::string BuildCrashDsn() { return LUMORA_CRASH_DSN; }

std::string ResolveCrashDsn(const std::string& build_dsn) {
  const char* env = std::getenv("LUMORA_CRASH_DSN");
  // A variable set to nothing counts as unset, so it cannot switch off the build's DSN.
  if (env != nullptr && env[0] != '\0') return env;
  return build_dsn;
}

Status InitCrashReporting(const std::string& dsn) {
  CrashClientOptions options;
  options.dsn = dsn;
  options.product = LUMORA_PRODUCT_NAME;
  auto client = std::make_shared<CrashClient>(std::move(options));
  Status status = client->init_status();
  // Installed even when status is an error, so crashes are still spooled.
  SetCrashReporter(std::move(client));
  return status;
}

}  // namespace deskhost::host_services
