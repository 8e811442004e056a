#include <windows.h>

#include "base/win_text.h"
#include "host_services/temp_folder.h"

namespace deskhost::host_services {

std::string TempFolder() {
  // The system's documented limit for this call, terminator included.
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return ".";
  std::wstring folder(buffer, n);
  // "C:\" keeps its separator; any other folder is given without one.
  if (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return win::Utf8FromWide(folder);
}

}  // namespace deskhost::host_services
