// Systems without a web view component in this build: every view fails to
// start with one clear error, which callers pass back to whoever asked.
#include "host_services/web_view.h"

namespace deskhost::host_services {
namespace {

constexpr const char* kNoWebView = "web view: no web view component on this system";

}  // namespace

// The web view this platform would take (Windows' narrow-text views) reads
// GBK, so callers prepare their text that way.
bool WebViewTakesGbk() { return true; }

Result<std::unique_ptr<WebView>> CreateWebView(WebViewSettings) { return Error(kNoWebView); }

Status RunWebViewWindow(WebViewSettings) { return Error(kNoWebView); }

}  // namespace deskhost::host_services
