// The desktop side on Linux: GIO for URLs, GTK for the file chooser, the
// environment for the standard folders.
#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>

#include "host_services/gtk_thread.h"
#include "plugins/published/desktop.h"

namespace lumora::plugins::published {

using deskhost::Error;
using deskhost::Ok;
using deskhost::Result;
using deskhost::Status;
namespace gtk = deskhost::host_services::gtk;

namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? std::string(v) : fallback;
}

std::string HomeFolder() { return EnvOr("HOME", "/tmp"); }

class GioUrlOpener : public UrlOpener {
 public:
  bool CanOpen(const std::string& url) override {
    char* scheme = g_uri_parse_scheme(url.c_str());
    if (scheme == nullptr) return false;
    GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme);
    g_free(scheme);
    if (app == nullptr) return false;
    g_object_unref(app);
    return true;
  }
  Status Open(const std::string& url) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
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
    DESKHOST_TRY_WRAP(gtk::Start(), "file chooser");
    // The dialog and its nested loop run on the process's GTK thread, which
    // the web view shares; the handler's own thread only waits.
    return gtk::Call<std::optional<std::string>>([title]() -> std::optional<std::string> {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(
          title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
          "_Open", GTK_RESPONSE_ACCEPT, nullptr);
      GtkFileFilter* images = gtk_file_filter_new();
      gtk_file_filter_set_name(images, "Images");
      gtk_file_filter_add_pixbuf_formats(images);
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), images);
      std::optional<std::string> chosen;
      if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (path != nullptr) chosen = std::string(path);
        g_free(path);
      }
      gtk_widget_destroy(dialog);
      return chosen;
    });
  }
};

}  // namespace

std::string TemporaryFolder() { return EnvOr("TMPDIR", "/tmp"); }
std::string DocumentsFolder() { return EnvOr("XDG_DOCUMENTS_DIR", HomeFolder() + "/Documents"); }
std::string DownloadsFolder() { return EnvOr("XDG_DOWNLOAD_DIR", HomeFolder() + "/Downloads"); }

std::shared_ptr<UrlOpener> DesktopUrlOpener() { return std::make_shared<GioUrlOpener>(); }
std::shared_ptr<FileChooser> DesktopFileChooser() {
  static const auto chooser = std::make_shared<DialogFileChooser>();
  return chooser;
}

}  // namespace lumora::plugins::published
