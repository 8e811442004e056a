// UTF-8 to UTF-16 for the Windows side's wide-character calls.
// Threads: any.
#ifndef STANDIN_FLUTTER_ENGINE_UTF16_H_
#define STANDIN_FLUTTER_ENGINE_UTF16_H_

#include <windows.h>

#include <string>

namespace standin::os {

inline std::wstring Utf16(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace standin::os

#endif
