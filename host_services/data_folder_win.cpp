/*
 * Asks up to three sources in turn; the first two show failure as an empty string, which sends
 * control on to the next.
 */
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include "base/win_text.h"
#include "host_services/data_folder.h"
#include "host_services/temp_folder.h"

namespace deskhost::host_services {
namespace {

std::string Env(const wchar_t* name) {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, MAX_PATH + 1);
  // On success n leaves out the terminator. A value too long for the buffer gives the size it
  // needs instead, above MAX_PATH, and counts as unset.
  if (n == 0 || n > MAX_PATH) return {};
  return win::Utf8FromWide(std::wstring_view(buffer, n));
}

std::string KnownRoamingFolder() {
  wchar_t* path = nullptr;
  std::string out;
  // The shell allocates the path and the caller must free it whether or not the call succeeded;
  // CoTaskMemFree accepts null.
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path)) &&
      path != nullptr) {
    out = win::Utf8FromWide(path);
  }
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

std::string DataFolder() {
  if (std::string v = Env(L"APPDATA"); !v.empty()) return v;
  if (std::string v = KnownRoamingFolder(); !v.empty()) return v;
  return TempFolder();
}

}  // namespace deskhost::host_services
