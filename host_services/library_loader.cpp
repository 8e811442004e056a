/*
 * Turns a bare name into an ordered list of paths, opens them until one loads, and keeps the
 * handle in a shared Library that serves symbol look-ups.
 */
#include "host_services/library_loader.h"

#include "base/executable_path.h"
#include "host_services/library_os.h"

namespace deskhost::host_services {

Result<std::shared_ptr<Library>> Library::Load(const std::string& bare_name) {
  const std::vector<std::string> names = PlatformLibraryNames(bare_name);
  if (names.empty()) return Error("load library " + bare_name + ": not a library name");

  std::vector<std::string> attempts;
  // An unknown program folder is not an error; the system search alone remains.
  Result<std::string> dir = internal::ExecutableDir();
  if (dir.ok()) {
    for (const std::string& n : names) attempts.push_back(os::PathInFolder(*dir, n));
  }
  for (const std::string& n : names) attempts.push_back(n);

  std::string first_error;
  for (const std::string& path : attempts) {
    Result<void*> handle = os::OpenLibrary(path);
    if (handle.ok()) return std::make_shared<Library>(bare_name, path, *handle);
    // Later failures are dropped, so the text names the most preferred candidate, such as
    // libvlc.so rather than libvlc.so.5.
    if (first_error.empty()) first_error = handle.error().Text();
  }
  return Error("load library " + bare_name + ": " + first_error);
}

Result<void*> Library::Symbol(const std::string& name) const {
  Result<void*> p = os::LookUpSymbol(handle_, name);
  if (!p.ok()) return p.error().Wrap("symbol " + name + " of " + bare_name_);
  return p;
}

}  // namespace deskhost::host_services
