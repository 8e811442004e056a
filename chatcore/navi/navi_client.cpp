/*
 * Drives one navigation from the argument check to the stored record and decides what a failure
 * means for the caller. Get tries the answer cache unless force is set, then lets Fetch find the
 * address, run the exchange, parse the answer and write the cache files. Both work on a copy of
 * record_, which put_back stores at each return, so readers of the record do not wait for the
 * network. A failed fetch still counts as success when an earlier answer left a server to connect
 * to.
 */
#include "chatcore/navi/navi_client.h"

#include <new>

#include "chatcore/navi/navi_cache.h"
#include "chatcore/navi/navi_http.h"
#include "chatcore/navi/navi_log.h"
#include "chatcore/navi/navi_parser.h"
#include "chatcore/platform/os_env.h"
#include "chatcore/platform/os_socket.h"
#include "chatcore/platform/os_time.h"

#ifndef LUMORA_NAVI_URL_DEFAULT
#define LUMORA_NAVI_URL_DEFAULT ""
#endif

namespace VeskCloud {

namespace {

bool DigitsAndDots(const std::string& host) {
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

// The two numbers must differ: 401 with 403 or 403 with 401. 401 with 401 is not a pair and ends
// as kNaviErrUnavailable.
bool IsRefusalPair(int status, int code) {
  return (status == 401 && code == 403) || (status == 403 && code == 401);
}

}  // namespace

std::string DefaultNaviUrl() { return os::GetEnvOr("LUMORA_NAVI_URL", LUMORA_NAVI_URL_DEFAULT); }

CNavigation& CNavigation::Instance() {
  static CNavigation navigation;
  return navigation;
}

CNavigation::CNavigation() : now_(os::UtcAsLocalSeconds) { record_.navi_url = DefaultNaviUrl(); }

void CNavigation::SetServer(const std::string& text) {
  std::string url = NaviUrlFromServerString(text);
  std::lock_guard<std::mutex> lock(mu_);
  if (!url.empty()) record_.navi_url = url;
}

NaviRecord CNavigation::record() const {
  std::lock_guard<std::mutex> lock(mu_);
  return record_;
}

int CNavigation::Get(const std::string& app_key, const std::string& token,
                     const std::string& local_path, bool force) {
  std::lock_guard<std::mutex> one_at_a_time(get_mu_);
  NaviRecord work = record();
  // The answer goes back whatever happened, as the fields were always
  // updated in place; the URL stays as SetServer left it meanwhile.
  auto put_back = [&](int rc) {
    std::lock_guard<std::mutex> lock(mu_);
    // A SetServer call made during the exchange changed record_, not work; without this line the
    // old URL would overwrite it.
    work.navi_url = record_.navi_url;
    record_ = std::move(work);
    return rc;
  };
  work.local_path = local_path;
  if (app_key.empty() || token.empty()) {
    NaviLog(NaviLogLevel::kError, "AppId or Token invalid");
    return put_back(kNaviErrInvalid);
  }
  if (!force) {
    NaviCacheEntry cached = ReadNaviCache(local_path, app_key, token, now_());
    if (cached.found && !cached.body.empty()) {
      NaviLog(NaviLogLevel::kDebug, "cache navi:%s", cached.body.c_str());
      // A stale entry is parsed too, since the freshness test comes last. It gives work a server
      // that serves as the fallback below.
      if (ParseNaviAnswer(cached.body, &work) == kNaviOk && cached.fresh) return put_back(kNaviOk);
    }
  }
  // Saved before Fetch, because Fetch hands work to the parser again.
  const std::string remembered_host = work.current_host;
  const std::uint16_t remembered_port = work.current_port;
  int rc = Fetch(app_key, token, &work);
  if (rc == kNaviOk) return put_back(kNaviOk);
  NaviLog(NaviLogLevel::kError, "failed to get nav:%d", rc);
  if (remembered_port != 0 && !remembered_host.empty()) {
    work.current_host = remembered_host;
    work.current_port = remembered_port;
    return put_back(kNaviOk);
  }
  return put_back(rc);
}

int CNavigation::Fetch(const std::string& app_key, const std::string& token, NaviRecord* record) {
  NaviLog(NaviLogLevel::kDebug, "navi url:%s,appId:%s", record->navi_url.c_str(), app_key.c_str());
  NaviEndpoint ep;
  if (!SplitNaviUrl(record->navi_url, &ep)) {
    NaviLog(NaviLogLevel::kError, "domain or uri empty");
    return kNaviErrInvalid;
  }
  NaviLog(NaviLogLevel::kDebug, "domain:%s,uri:%s", ep.host.c_str(), ep.uri.c_str());

  std::string body;
  try {
    body = NaviRequestBody(token);
  } catch (const std::bad_alloc&) {
    NaviLog(NaviLogLevel::kDebug, "encodeData NULL, malloc error");
    return kNaviErrAlloc;
  }

  const bool numeric_host = DigitsAndDots(ep.host);
  for (;;) {
    // Resolve the address: a numeric host as is, else the cached one, else DNS.
    std::string ip;
    bool from_cache = false;
    if (numeric_host) {
      // The cached text must still look like an IPv4 address; anything else falls through to DNS.
      ip = ep.host;
    } else if (ReadDnsCache(record->local_path, ep.host, now_(), &ip) && os::IsIPv4Literal(ip)) {
      from_cache = true;
    } else {
      int err = os::ResolveIPv4(ep.host, &ip);
      if (err != 0) {
        NaviLog(NaviLogLevel::kError, "DNS error:%ld", static_cast<long>(err));
        return kNaviErrDns;
      }
      NaviLog(NaviLogLevel::kDebug, "Domain to IP:%s", ip.c_str());
    }

    // The exchange, once more on a fresh address when a cached one cannot be
    // reached.
    NaviExchange ex;
    for (;;) {
      NaviLog(NaviLogLevel::kDebug, "host:%s,port:%d,uri:%s,IP:%s", ep.host.c_str(), ep.port,
              ep.uri.c_str(), ip.c_str());
      ex = RunNaviExchange(ep, ip, app_key, body);
      // Clearing from_cache below limits this to one repeat: a second connect failure leaves the
      // loop and is returned.
      if (ex.code == kNaviErrConnect && from_cache) {
        int err = os::ResolveIPv4(ep.host, &ip);
        if (err != 0) {
          NaviLog(NaviLogLevel::kError, "DNS error:%ld", static_cast<long>(err));
          return kNaviErrDns;
        }
        NaviLog(NaviLogLevel::kDebug, "Domain to IP:%s", ip.c_str());
        from_cache = false;
        continue;
      }
      break;
    }
    switch (ex.code) {
      case kNaviErrConnect:
        NaviLog(NaviLogLevel::kDebug, "connect failed, nRet:%d, errno:%d, msg:%s", -1, ex.os_error,
                ex.message.c_str());
        return kNaviErrConnect;
      case kNaviErrSend:
        NaviLog(NaviLogLevel::kError, "send fail, %s", ex.message.c_str());
        return kNaviErrSend;
      case kNaviErrRecv:
        NaviLog(NaviLogLevel::kError, "recv fail:,%d,%s", ex.os_error, ex.message.c_str());
        return kNaviErrRecv;
      default:
        break;
    }
    NaviLog(NaviLogLevel::kDebug, "len=%ld, data=%s", static_cast<long>(ex.response.size()),
            ex.response.c_str());

    // Read the answer; a refusal of a cached address earns one fresh try.
    NaviResponse response = ParseNaviResponse(ex.response);
    // Stored before the answer is judged, so a Get that fails still reports the status and refusal
    // code.
    record->http_status = response.status;
    record->refusal_code = response.refusal_code;
    int rc = ParseNaviAnswer(response.body, record);
    if (rc != kNaviOk) {
      if (IsRefusalPair(response.status, response.refusal_code)) {
        // The flag is tested last, so a refusal on a freshly resolved address does not use up the
        // retry.
        if (from_cache && !refusal_retry_used_.exchange(true)) {
          // With the file gone the next pass asks DNS and from_cache stays false, so a second
          // refusal returns.
          DeleteDnsCache(record->local_path, ep.host);
          continue;
        }
        return kNaviErrInvalid;
      }
      NaviLog(NaviLogLevel::kDebug, "navi unavailable");
      // A bad status outweighs the parser's result: 500 gives kNaviErrUnavailable even if the body
      // names a server.
      return response.status != 200 ? kNaviErrUnavailable : rc;
    }

    // Success: keep the answer and the address for the next start.
    record->response_body = response.body;
    if (!record->local_path.empty()) {
      std::int64_t now = now_();
      if (!numeric_host) WriteDnsCache(record->local_path, ep.host, now, ip);
      WriteNaviCache(record->local_path, app_key, token, now, response.body);
    } else {
      NaviLog(NaviLogLevel::kDebug, "invalid local path");
    }
    return kNaviOk;
  }
}

}  // namespace VeskCloud
