#include "chatcore/navi/navi_http.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "chatcore/protocol/connection_config.h"

namespace VeskCloud {

namespace {

std::string& CaFile() {
  static std::string path;
  return path;
}

struct Sink {
  std::string text;
  bool reached_end = false;  // "</navi>" seen: stop reading
};

bool Append(Sink* sink, const char* data, std::size_t n) {
  if (sink->text.size() + n > kNaviMaxResponseBytes) return false;
  std::size_t from = sink->text.size() > 6 ? sink->text.size() - 6 : 0;
  sink->text.append(data, n);
  if (sink->text.find("</navi>", from) != std::string::npos) {
    sink->reached_end = true;
    return false;
  }
  return true;
}

std::size_t OnData(char* data, std::size_t size, std::size_t n, void* user) {
  return Append(static_cast<Sink*>(user), data, size * n) ? size * n : 0;
}

void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& h) { list = curl_slist_append(list, h.c_str()); }
};

}  // namespace

void SetNaviCaFileForTesting(const std::string& path) { CaFile() = path; }

NaviExchange RunNaviExchange(const NaviEndpoint& ep, const std::string& ip,
                             const std::string& app_key, const std::string& body) {
  EnsureCurlInitialised();
  NaviExchange out;
  CURL* curl = curl_easy_init();
  if (!curl) {
    out.code = kNaviErrConnect;
    out.message = "curl_easy_init failed";
    return out;
  }
  std::string port = std::to_string(ep.port);
  std::string url = std::string(ep.tls ? "https://" : "http://") + ep.host + ":" + port + "/";
  // The header block is written as given; curl adds nothing of its own when
  // every header it would add is already present (Host takes its place after
  // the request line, the others follow in this order).
  HeaderList headers;
  headers.Add("Host: " + ep.host + ":" + port);
  headers.Add("Connection: close");
  headers.Add("Accept: text/html, text/xml, */*;");
  headers.Add("User-Agent: VeskCloud");
  headers.Add("Content-Length: " + std::to_string(body.size()));
  headers.Add("Content-type: application/x-www-form-urlencoded");
  headers.Add("appId: " + app_key);
  // An empty value keeps curl from adding "Expect: 100-continue" to large
  // bodies: the header block is fixed.
  headers.Add("Expect:");
  HeaderList resolve;
  resolve.Add(ep.host + ":" + port + ":" + ip);

  Sink sink;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, ep.uri.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.list);
  curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The answer is parsed from its raw form, chunk lines included.
  curl_easy_setopt(curl, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnData);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kNaviConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kNaviReadIdleSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(ScaledMs(kNaviExchangeDeadlineMs)));
  if (ep.tls) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!CaFile().empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, CaFile().c_str());
  }

  CURLcode rc = curl_easy_perform(curl);
  long os_errno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  curl_off_t connect_us = 0;
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect_us);
  curl_easy_cleanup(curl);

  out.os_error = static_cast<int>(os_errno);
  out.message = error[0] ? error : curl_easy_strerror(rc);
  out.response = std::move(sink.text);
  if (rc == CURLE_OK || sink.reached_end) {
    out.code = 0;
    return out;
  }
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      out.code = kNaviErrConnect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // A connect that never completed is a connect failure.
      out.code = connect_us == 0 ? kNaviErrConnect : kNaviErrRecv;
      if (out.os_error == 0) out.os_error = ETIMEDOUT;
      break;
    case CURLE_SEND_ERROR:
      out.code = kNaviErrSend;
      break;
    case CURLE_RECV_ERROR:
      out.code = kNaviErrRecv;
      break;
    default:
      // The peer closed early or answered in a form curl rejects: what
      // arrived is handed to the response parser, as a plain read would.
      out.code = 0;
      break;
  }
  return out;
}

}  // namespace VeskCloud
