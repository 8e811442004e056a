// The module's one export. Everything else in it is hidden, so the
// program's own copies of shared code never meet the module's.
#include "host_services/desktop_gtk.h"

namespace hs = deskhost::host_services;

extern "C" __attribute__((visibility("default"))) const hs::DesktopGtk* lumora_desktop_gtk() {
  static const hs::DesktopGtk table{
      hs::kDesktopGtkAbi,
      &hs::gtk::CreateWebView,
      &hs::gtk::RunWebViewWindow,
      &hs::gtk::ChooseImage,
  };
  return &table;
}
