// The image picker's file chooser, inside the GTK module (desktop_gtk.h).
#include <gtk/gtk.h>

#include "host_services/desktop_gtk.h"
#include "host_services/gtk_thread.h"

namespace deskhost::host_services::gtk {

Result<std::optional<std::string>> ChooseImage(const std::string& title) {
  DESKHOST_TRY_WRAP(Start(), "file chooser");
  // The dialog and its nested loop run on the process's GTK thread, which
  // the web view shares; the handler's own thread only waits.
  return Call<std::optional<std::string>>([title]() -> std::optional<std::string> {
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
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

}  // namespace deskhost::host_services::gtk
