/*
 * Answers the clock and file questions through the Win32 API, turning each UTF-8 path into UTF-16
 * for the wide-character calls.
 */
#include <windows.h>

#include <cstdio>

#include "os.h"
#include "utf16.h"

namespace standin::os {

uint64_t MonotonicNanos() {
  // The counter's frequency is fixed while the system runs, so the first call asks for it and
  // later calls reuse it.
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  // Split so that the product cannot overflow in a long uptime.
  const int64_t seconds = now.QuadPart / frequency;
  // At 10 MHz, 25000001 ticks give 2 seconds and a rest of 5000001, which becomes 500000100 ns.
  const int64_t rest = now.QuadPart % frequency;
  return static_cast<uint64_t>(seconds) * 1000000000u +
         static_cast<uint64_t>(rest * 1000000000 / frequency);
}

bool IsReadableFile(const std::string& path) {
  HANDLE h = CreateFileW(Utf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Utf16(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::wstring temp = Utf16(path + ".tmp");
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
  // The handle was opened without sharing, so it must be closed before the file can be moved or
  // deleted.
  CloseHandle(h);
  if (!ok || !MoveFileExW(temp.c_str(), Utf16(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace standin::os
