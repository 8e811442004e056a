// The desktop side on Linux: GIO for URLs, GTK for the file chooser, the
// environment for the standard folders.
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "plugins/published/desktop.h"

namespace lumora::plugins::published {

using deskhost::Error;
using deskhost::Ok;
using deskhost::Result;
using deskhost::Status;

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

// Owns the GTK thread: GTK is used from that thread only. The thread runs
// the default main context for the rest of the process (GTK cannot be shut
// down and started again).
class GtkThread {
 public:
  static GtkThread& Get() {
    static GtkThread* thread = new GtkThread();  // lives for the process
    return *thread;
  }
  bool ready() const { return ready_; }
  // Runs `f` on the GTK thread and waits for its result. Not from the GTK thread.
  template <class T>
  T Call(std::function<T()> f) {
    struct Job {
      std::function<T()> f;
      std::promise<T> done;
    };
    auto* job = new Job{std::move(f), {}};
    std::future<T> result = job->done.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          j->done.set_value(j->f());
          delete j;
          return G_SOURCE_REMOVE;
        },
        job);
    return result.get();
  }

 private:
  GtkThread() {
    auto started = std::make_shared<std::promise<bool>>();
    std::future<bool> ok = started->get_future();
    std::thread([started] {
      const bool up = gtk_init_check(nullptr, nullptr);
      started->set_value(up);
      if (!up) return;
      gtk_main();
    }).detach();
    ready_ = ok.get();
  }
  bool ready_ = false;
};

class DialogFileChooser : public FileChooser {
 public:
  Result<std::optional<std::string>> ChooseImage(const std::string& title) override {
    GtkThread& gtk = GtkThread::Get();
    if (!gtk.ready()) return Error("no display for the file chooser");
    return gtk.Call<std::optional<std::string>>([title]() -> std::optional<std::string> {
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
