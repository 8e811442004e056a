#pragma once
// What the URL opener, the image picker and the standard folders need from
// the desktop: desktop_gtk.cpp on Linux, desktop_win.cpp on Windows. The
// opener and the chooser are interfaces so tests can stand in for the user
// and the desktop.

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace lumora::plugins::published {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // True when the desktop has an application for the URL's scheme. Any thread.
  virtual bool CanOpen(const std::string& url) = 0;
  // Hands the URL to that application. Any thread.
  [[nodiscard]] virtual deskhost::Status Open(const std::string& url) = 0;
};

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // Shows a dialog for choosing one image file and blocks until the user
  // chose (the path) or cancelled (nullopt). Any thread but the one the
  // desktop's dialogs run on; the caller's thread only waits.
  [[nodiscard]] virtual deskhost::Result<std::optional<std::string>> ChooseImage(
      const std::string& title) = 0;
};

// The desktop's own. Linux: GIO's default handlers and a GTK file chooser
// from the GTK module (host_services/desktop_gtk.h), loaded on the first
// choice and running on the process's GTK thread, which the web view
// shares; without the module a choice fails with an error. Windows: the shell's handlers and the
// system's open dialog, shown on the calling thread.
std::shared_ptr<UrlOpener> DesktopUrlOpener();
std::shared_ptr<FileChooser> DesktopFileChooser();

// The user's standard folders, answered but never created (they belong to
// the user). Read on every call; any thread.
// Linux: $TMPDIR or /tmp; $XDG_DOCUMENTS_DIR or $HOME/Documents;
// $XDG_DOWNLOAD_DIR or $HOME/Downloads ($HOME defaulting to /tmp).
// Windows: the system's temporary folder; the shell's Documents and
// Downloads folders.
std::string TemporaryFolder();
std::string DocumentsFolder();
std::string DownloadsFolder();

}  // namespace lumora::plugins::published
