#pragma once
// What the URL opener and the image picker need from the desktop, as
// interfaces so tests can stand in for the user and the desktop.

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

// The desktop's own: GIO's default handlers and a GTK file chooser running
// on a thread of its own (started on first use, living for the process).
std::shared_ptr<UrlOpener> DesktopUrlOpener();
std::shared_ptr<FileChooser> DesktopFileChooser();

}  // namespace lumora::plugins::published
