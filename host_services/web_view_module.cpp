// Linux's web views come from the GTK module (desktop_gtk.h), loaded on the
// first view. Without it every view fails to start with the same error a
// system without a web view component gives, plus the loader's reason.
#include "host_services/desktop_gtk.h"
#include "host_services/web_view.h"

namespace deskhost::host_services {
namespace {

Result<const DesktopGtk*> Module() {
  Result<const DesktopGtk*> module = LoadDesktopGtk();
  if (!module.ok()) {
    return Error("web view: no web view component on this system (" + module.error().Text() + ")");
  }
  return module;
}

}  // namespace

// WebKitGTK takes UTF-8; known without loading it.
bool WebViewTakesGbk() { return false; }

Result<std::unique_ptr<WebView>> CreateWebView(WebViewSettings settings) {
  DESKHOST_ASSIGN_OR_RETURN(const DesktopGtk* module, Module());
  return module->create_web_view(std::move(settings));
}

Status RunWebViewWindow(WebViewSettings settings) {
  DESKHOST_ASSIGN_OR_RETURN(const DesktopGtk* module, Module());
  return module->run_web_view_window(std::move(settings));
}

}  // namespace deskhost::host_services
