/*
 * Reaches the GTK module through one shared LazyLibrary: the entry function is looked up by name
 * and called for its table, which is handed out only when its abi number matches. ChooseImageFile
 * goes through the same check on every call and puts its own prefix before the error.
 */
#include "host_services/desktop_gtk.h"
#include "host_services/lazy_library.h"

namespace deskhost::host_services {
namespace {

using Entry = const DesktopGtk* (*)();

LazyLibrary& Module() {
  // Lives for the process, like the module it loads.
  static auto* lib = new LazyLibrary(kDesktopGtkLibrary, [](const std::string& text) {
    return std::string("deskhost: web views and the file chooser are unavailable: ") +
           kDesktopGtkLibrary + " was not found: " + text;
  });
  return *lib;
}

}  // namespace

Result<const DesktopGtk*> LoadDesktopGtk() {
  Result<void*> entry = Module().Export(kDesktopGtkEntry);
  if (!entry.ok()) return Error(std::string(kDesktopGtkLibrary) + ": " + entry.error().Text());
  const DesktopGtk* table = reinterpret_cast<Entry>(*entry)();
  // The abi number is compared before any function pointer is used, since a table of another build
  // may be laid out differently after it.
  if (table == nullptr || table->abi != kDesktopGtkAbi) {
    return Error(std::string(kDesktopGtkLibrary) + ": of another build than the program");
  }
  return table;
}

Result<std::optional<std::string>> ChooseImageFile(const std::string& title) {
  Result<const DesktopGtk*> module = LoadDesktopGtk();
  if (!module.ok()) {
    return Error("file chooser: no file chooser on this system (" + module.error().Text() + ")");
  }
  return (*module)->choose_image(title);
}

}  // namespace deskhost::host_services
