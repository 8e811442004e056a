// Server navigation: asks the navigation server which IM servers to use,
// with a two-hour answer cache and a one-day address cache in the library's
// data folder.
//
// Threads: Get() runs on the connection module's thread (a caller's, the
// worker or the timer thread) and blocks it for the whole exchange; Gets are
// serialised by get_mu_ (one navigation at a time, its cache files
// included). The record is guarded by mu_: Get works on a copy and puts it
// back at the end, record() hands out a copy, SetServer changes the URL in
// place. Lock order: get_mu_, then mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "chatcore/protocol/navi_record.h"

namespace VeskCloud {

// The navigation URL built into the program (build option LUMORA_NAVI_URL),
// overridden by the environment variable of the same name.
std::string DefaultNaviUrl();

class CNavigation {
 public:
  // The process-wide navigation, created on first use.
  static CNavigation& Instance();

  CNavigation();

  // The server-info rule: empty text changes nothing; "http...navi.xml"
  // longer than 7 characters is the URL as given; anything else becomes
  // "http://" + text + "/navi.xml".
  void SetServer(const std::string& text);

  // Fills the record with a fresh server list. Returns 0 or an error code
  // (31004, 30000, 30004 to 30009). A failure after an earlier or cached
  // answer supplied a server is reported as 0 with that server in place.
  int Get(const std::string& app_key, const std::string& token, const std::string& local_path,
          bool force);

  NaviRecord record() const;

  // Test-only: the stamp clock (os::UtcAsLocalSeconds by default).
  void SetClockForTesting(std::function<std::int64_t()> now) { now_ = std::move(now); }

 private:
  int Fetch(const std::string& app_key, const std::string& token, NaviRecord* record);

  std::mutex get_mu_;      // one Get at a time; held over the exchange
  mutable std::mutex mu_;  // guards record_; never held over the exchange
  NaviRecord record_;
  // The one retry after a 401/403 refusal on a cached address; never reset.
  std::atomic<bool> refusal_retry_used_{false};
  std::function<std::int64_t()> now_;
};

}  // namespace VeskCloud
