#include <windows.h>

#include "base/executable_path.h"
#include "base/win_text.h"

namespace deskhost::internal {
namespace {

// Long paths can exceed MAX_PATH; the buffer grows up to this many units.
constexpr DWORD kLongestPath = 32768;

}  // namespace

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Error("GetModuleFileName: " + win::LastErrorText());
    if (n < buf.size()) {
      buf.resize(n);
      return win::Utf8FromWide(buf);
    }
    if (buf.size() >= kLongestPath) return Error("GetModuleFileName: path too long");
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> EvalSymlinks(const std::string& path) {
  const std::wstring wide = win::WideFromUtf8(path);
  // Opening the file itself (not a link to it) and asking for its final
  // name resolves every link and junction on the way.
  HANDLE file =
      ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Error("lstat " + path + ": " + win::LastErrorText());
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(file, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(file, buf.data(), static_cast<DWORD>(buf.size()),
                                    FILE_NAME_NORMALIZED);
  }
  const DWORD error = ::GetLastError();
  ::CloseHandle(file);
  if (n == 0 || n >= buf.size()) return Error("lstat " + path + ": " + win::SystemErrorText(error));
  buf.resize(n);
  // The final name comes in the \\?\ form; the plain form is what every
  // other API and every message expects.
  constexpr std::wstring_view kLocalPrefix = L"\\\\?\\";
  constexpr std::wstring_view kUncPrefix = L"\\\\?\\UNC\\";
  if (buf.compare(0, kUncPrefix.size(), kUncPrefix) == 0) {
    buf = L"\\\\" + buf.substr(kUncPrefix.size());
  } else if (buf.compare(0, kLocalPrefix.size(), kLocalPrefix) == 0) {
    buf = buf.substr(kLocalPrefix.size());
  }
  return win::Utf8FromWide(buf);
}

}  // namespace deskhost::internal
