// The host's GTK side (web views, the image file chooser and the one GTK
// thread they share) lives in a module of its own, liblumora_desktop_gtk.so
// beside the program, loaded on first use: a start that never opens a view
// or a chooser maps neither GTK nor WebKit, whose 150-odd libraries would
// otherwise make up most of the program's load time.
//
// The module and the program are built together, by one compiler, on one
// C++ runtime, so the module's table passes C++ types; kDesktopGtkAbi
// changes whenever the table does.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "host_services/web_view.h"

namespace deskhost::host_services {

// The module's own side, on its GTK thread (gtk_thread.h). Same contracts
// as CreateWebView and RunWebViewWindow of web_view.h, and as the published
// plugins' FileChooser::ChooseImage.
namespace gtk {
Result<std::unique_ptr<WebView>> CreateWebView(WebViewSettings settings);
Status RunWebViewWindow(WebViewSettings settings);
Result<std::optional<std::string>> ChooseImage(const std::string& title);
}  // namespace gtk

// Bumped whenever DesktopGtk changes.
inline constexpr int kDesktopGtkAbi = 1;
// Loaded by its bare name, as the other libraries loaded by name are.
inline constexpr const char* kDesktopGtkLibrary = "lumora_desktop_gtk.dll";
// The module's one export: `const DesktopGtk* lumora_desktop_gtk()`.
inline constexpr const char* kDesktopGtkEntry = "lumora_desktop_gtk";

struct DesktopGtk {
  int abi;
  Result<std::unique_ptr<WebView>> (*create_web_view)(WebViewSettings settings);
  Status (*run_web_view_window)(WebViewSettings settings);
  Result<std::optional<std::string>> (*choose_image)(const std::string& title);
};

// The module's table, loading the module on the first call (a failed load
// is tried again on the next). An error when the module, or a library it
// needs, cannot be loaded, or when it is of another build; it prints one
// line the first time loading fails. Any thread.
Result<const DesktopGtk*> LoadDesktopGtk();

// The image file chooser through the module (the published plugins' image
// picker on Linux): the module's choice, or an error naming what is missing
// when it cannot be loaded. Any thread but the GTK thread.
Result<std::optional<std::string>> ChooseImageFile(const std::string& title);

}  // namespace deskhost::host_services
