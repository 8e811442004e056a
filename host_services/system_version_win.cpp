#include <windows.h>

#include "host_services/system_version.h"

namespace deskhost::host_services {
namespace {

// ntdll's own version query: unlike GetVersionEx it is not capped at the
// version named in the program's manifest.
using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
constexpr LONG kStatusSuccess = 0;

}  // namespace

Result<SystemVersion> ReadSystemVersion() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return Error("system version: ntdll.dll is not loaded");
  // Through the generic function type, which converts to any other.
  auto rtl_get_version = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "RtlGetVersion")));
  if (rtl_get_version == nullptr) return Error("system version: RtlGetVersion is missing");
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (rtl_get_version(&info) != kStatusSuccess)
    return Error("system version: RtlGetVersion failed");
  return SystemVersion{static_cast<int>(info.dwMajorVersion), static_cast<int>(info.dwMinorVersion),
                       static_cast<int>(info.dwBuildNumber)};
}

}  // namespace deskhost::host_services
