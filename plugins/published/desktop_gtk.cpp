// The desktop side on Linux: GIO for URLs, the GTK module's file chooser
// (host_services/desktop_gtk.h), the environment for the standard folders.
#include <gio/gio.h>

#include <cstdlib>
#include <memory>

#include "host_services/desktop_gtk.h"
#include "plugins/published/desktop.h"

namespace lumora::plugins::published {

using deskhost::Error;
using deskhost::Ok;
using deskhost::Result;
using deskhost::Status;
namespace hs = deskhost::host_services;

namespace {

// A variable that is set but empty counts as unset, so TMPDIR="" still gives /tmp.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? std::string(v) : fallback;
}

std::string HomeFolder() { return EnvOr("HOME", "/tmp"); }

class GioUrlOpener : public UrlOpener {
 public:
  bool CanOpen(const std::string& url) override {
    // Null when the text has no valid scheme; otherwise a newly allocated string, which is freed
    // as soon as the lookup is done with it.
    char* scheme = g_uri_parse_scheme(url.c_str());
    if (scheme == nullptr) return false;
    GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme);
    g_free(scheme);
    if (app == nullptr) return false;
    // Only the handler's existence matters here, so the reference that the lookup handed over is
    // dropped right away.
    g_object_unref(app);
    return true;
  }
  Status Open(const std::string& url) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      // The message has to be read before g_clear_error frees it; that call also accepts an error
      // that is still null.
      Error e(error != nullptr ? error->message : "no application for the URL");
      g_clear_error(&error);
      return e;
    }
    return Ok();
  }
};

class DialogFileChooser : public FileChooser {
 public:
  Result<std::optional<std::string>> ChooseImage(const std::string& title) override {
    // The dialog lives in the GTK module, loaded on the first choice.
    return hs::ChooseImageFile(title);
  }
};

}  // namespace

std::string TemporaryFolder() { return EnvOr("TMPDIR", "/tmp"); }
// With both XDG_DOCUMENTS_DIR and HOME unset, this gives /tmp/Documents.
std::string DocumentsFolder() { return EnvOr("XDG_DOCUMENTS_DIR", HomeFolder() + "/Documents"); }
std::string DownloadsFolder() { return EnvOr("XDG_DOWNLOAD_DIR", HomeFolder() + "/Downloads"); }

std::shared_ptr<UrlOpener> DesktopUrlOpener() { return std::make_shared<GioUrlOpener>(); }
std::shared_ptr<FileChooser> DesktopFileChooser() {
  // Built on the first call and shared by later ones; C++ makes this initialisation safe when
  // several threads arrive together.
  static const auto chooser = std::make_shared<DialogFileChooser>();
  return chooser;
}

}  // namespace lumora::plugins::published
