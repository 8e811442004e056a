/*
 * Performs one blocking POST on a fresh curl handle, filled in from the request and released
 * together with the header list once the transfer ends. The response body is dropped, so the
 * caller gets just the status code, and a 404 or 500 is a result, not an error. Cancelling works
 * through the request's flag, which curl polls by way of Progress.
 */
#include <curl/curl.h>

#include <mutex>

#include "host_services/http_post.h"

namespace deskhost::host_services {
namespace {

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// A non-zero return makes curl abort the transfer, which then comes back as an error from
// curl_easy_perform.
int Progress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* flag = static_cast<const std::atomic<bool>*>(cancel);
  return (flag != nullptr && flag->load()) ? 1 : 0;
}

}  // namespace

Result<long> HttpPost(const HttpRequest& request) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Error("http: cannot create a transfer");
  curl_slist* headers = nullptr;
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying, so the body must stay unchanged until the transfer
  // ends; the explicit size lets it contain zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (request.cancel != nullptr) {
    // curl skips the progress callback unless this is 0.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
  }

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // The URL is not in the text: nothing of the DSN reaches a log.
  if (rc != CURLE_OK) return Error(std::string("http: ") + curl_easy_strerror(rc));
  return status;
}

}  // namespace deskhost::host_services
