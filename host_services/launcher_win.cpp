#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "base/win_text.h"
#include "host_services/launcher.h"

namespace deskhost::host_services {
namespace {

// The shell's verb for running a program with elevation.
constexpr const wchar_t* kElevatedVerb = L"runas";

}  // namespace

Status LaunchDetached(const std::string& path) {
  const std::wstring file = win::WideFromUtf8(path);
  const DWORD attributes = ::GetFileAttributesW(file.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return Error("launch " + path + ": " + win::LastErrorText());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Error("launch " + path + ": not a file");
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The request returns once the program has started (or was refused); no
  // process handle is kept, so nothing of ours holds the program.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.hwnd = nullptr;
  info.lpVerb = kElevatedVerb;
  info.lpFile = file.c_str();
  info.lpParameters = nullptr;
  info.lpDirectory = nullptr;
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return Error("launch " + path + ": " + win::LastErrorText());
  return Ok();
}

}  // namespace deskhost::host_services
