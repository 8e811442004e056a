// The desktop side on Windows: the shell for URLs and the standard folders,
// the system's open dialog for choosing an image.
#include <windows.h>
// After windows.h, which they need.
#include <commdlg.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <iterator>

#include "base/win_text.h"
#include "host_services/temp_folder.h"
#include "plugins/published/desktop.h"

namespace lumora::plugins::published {

using deskhost::Error;
using deskhost::Ok;
using deskhost::Result;
using deskhost::Status;
namespace win = deskhost::win;

namespace {

// ShellExecute reports success with a value above this one.
constexpr INT_PTR kShellExecuteLastError = 32;
// Longest path the open dialog hands back, terminator included.
constexpr DWORD kChosenPathUnits = 32768;
// Image files the dialog offers: pairs of a label and its patterns, the
// list ending with an empty pair.
constexpr wchar_t kImageFilter[] =
    L"Images\0*.png;*.jpg;*.jpeg;*.gif;*.bmp;*.webp\0All files\0*.*\0";

// The scheme of `url` (the part before its first colon), or empty.
std::wstring Scheme(const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  return win::WideFromUtf8(url.substr(0, colon));
}

class ShellUrlOpener : public UrlOpener {
 public:
  bool CanOpen(const std::string& url) override {
    const std::wstring scheme = Scheme(url);
    if (scheme.empty()) return false;
    DWORD size = 0;
    // The scheme has an "open" command registered when its length can be
    // asked for.
    const HRESULT found =
        ::AssocQueryStringW(ASSOCF_IS_PROTOCOL | ASSOCF_NOTRUNCATE, ASSOCSTR_COMMAND,
                            scheme.c_str(), L"open", nullptr, &size);
    return (found == S_OK || found == S_FALSE) && size > 0;
  }

  Status Open(const std::string& url) override {
    const std::wstring wide = win::WideFromUtf8(url);
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= kShellExecuteLastError) return Error("open " + url + ": " + win::LastErrorText());
    return Ok();
  }
};

// The shell's dialogs want COM on the thread that shows them.
class ComScope {
 public:
  ComScope() : ok_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComScope() {
    if (ok_) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool ok_;
};

// The system's open dialog, modal on the calling thread with no owner
// window: the host's window and loop run on while the handler's task waits
// here, as with the other desktops' choosers.
class DialogFileChooser : public FileChooser {
 public:
  Result<std::optional<std::string>> ChooseImage(const std::string& title) override {
    ComScope com;
    const std::wstring wide_title = win::WideFromUtf8(title);
    std::wstring path(kChosenPathUnits, L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = nullptr;
    ofn.lpstrFilter = kImageFilter;
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = path.data();
    ofn.nMaxFile = static_cast<DWORD>(path.size());
    ofn.lpstrTitle = wide_title.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    if (::GetOpenFileNameW(&ofn)) {
      path.resize(std::char_traits<wchar_t>::length(path.c_str()));
      return std::optional<std::string>(win::Utf8FromWide(path));
    }
    const DWORD error = ::CommDlgExtendedError();
    if (error == 0) return std::optional<std::string>();  // the user cancelled
    return Error("open dialog failed with error " + std::to_string(error));
  }
};

// A folder the shell knows, or `fallback` under the user's profile.
std::string KnownFolder(const KNOWNFOLDERID& id, const wchar_t* fallback) {
  wchar_t* path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr) {
    out = win::Utf8FromWide(path);
  }
  ::CoTaskMemFree(path);
  if (!out.empty()) return out;
  wchar_t profile[MAX_PATH + 1];
  const DWORD n = ::GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return deskhost::host_services::TempFolder();
  return win::Utf8FromWide(std::wstring(profile, n) + L"\\" + fallback);
}

}  // namespace

std::string TemporaryFolder() { return deskhost::host_services::TempFolder(); }
std::string DocumentsFolder() { return KnownFolder(FOLDERID_Documents, L"Documents"); }
std::string DownloadsFolder() { return KnownFolder(FOLDERID_Downloads, L"Downloads"); }

std::shared_ptr<UrlOpener> DesktopUrlOpener() { return std::make_shared<ShellUrlOpener>(); }
std::shared_ptr<FileChooser> DesktopFileChooser() {
  static const auto chooser = std::make_shared<DialogFileChooser>();
  return chooser;
}

}  // namespace lumora::plugins::published
