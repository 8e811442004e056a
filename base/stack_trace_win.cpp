/*
 * Captures the calling thread's stack and prints each frame as a module name, an offset and an
 * address.
 */
#include <windows.h>

#include <cstdio>

#include "base/crash_reporter.h"
#include "base/win_text.h"

namespace deskhost {
namespace {

constexpr DWORD kMostFrames = 62;  // the system's limit for one capture
constexpr DWORD kSkipThisFunction = 1;

// "module(+0xoffset) [0xaddress]", the form the Linux side prints.
std::string DescribeFrame(void* address) {
  HMODULE module = nullptr;
  std::string name = "?";
  uintptr_t base = 0;
  // The address may lie anywhere inside the module. The refcount flag means the handle needs no
  // release.
  if (::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module)) {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(module, path, MAX_PATH);
    if (n > 0) name = win::Utf8FromWide(std::wstring_view(path, n));
    // A module handle is its load address: 0x7ff600001234 in a module loaded at 0x7ff600000000
    // prints as +0x1234. With no module found, the base stays 0 and the offset equals the address.
    base = reinterpret_cast<uintptr_t>(module);
  }
  const auto at = reinterpret_cast<uintptr_t>(address);
  char tail[64];
  std::snprintf(tail, sizeof tail, "(+0x%llx) [0x%llx]", static_cast<unsigned long long>(at - base),
                static_cast<unsigned long long>(at));
  return name + tail;
}

}  // namespace

std::string CurrentStackTrace() {
  void* frames[kMostFrames];
  const USHORT n = ::RtlCaptureStackBackTrace(kSkipThisFunction, kMostFrames, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    out += DescribeFrame(frames[i]);
    out += '\n';
  }
  return out;
}

}  // namespace deskhost
