// Windows side of os_thread.h: thread names and ids. Thread descriptions
// arrived with Windows 10 1607, so they are looked up at run time; on an
// older system a thread simply keeps no name.
#include <windows.h>

#include "chatcore/platform/os_thread.h"

namespace VeskCloud::os {

namespace {

using SetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// Returns null when the system lacks the function, so callers must test the result. The module
// handle needs no release, as GetModuleHandleW adds no reference.
template <class Fn>
Fn Kernel32Function(const char* name) {
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel32) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel32, name)));
}

}  // namespace

void SetCurrentThreadName(const std::string& name) {
  // Looked up once per process; a null result is remembered as well.
  static const auto set = Kernel32Function<SetDescriptionFn>("SetThreadDescription");
  if (!set) return;
  // With length -1 the count includes the terminating zero, so "abc" gives 4.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
  if (n <= 0) return;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), n);
  set(::GetCurrentThread(), wide.c_str());
}

std::string CurrentThreadName() {
  static const auto get = Kernel32Function<GetDescriptionFn>("GetThreadDescription");
  if (!get) return {};
  // The system allocates this string, and LocalFree below must release it.
  PWSTR wide = nullptr;
  if (FAILED(get(::GetCurrentThread(), &wide)) || !wide) return {};
  std::string name;
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  // A count of 1 is the terminating zero alone, meaning an empty name.
  if (n > 1) {
    name.resize(static_cast<std::size_t>(n));
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, name.data(), n, nullptr, nullptr);
    // Drops the terminating zero: for "abc" the buffer shrinks from 4 to 3.
    name.resize(static_cast<std::size_t>(n) - 1);
  }
  ::LocalFree(wide);
  return name;
}

unsigned long CurrentThreadId() { return static_cast<unsigned long>(::GetCurrentThreadId()); }

bool OtherThreadsEndedByProcessExit() {
  using ShutdownInProgressFn = BOOLEAN(NTAPI*)();
  static const auto in_progress = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<ShutdownInProgressFn>(
                       reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlDllShutdownInProgress")))
                 : nullptr;
  }();
  // Only the function's address is cached; the state is asked for on each call. Without the
  // function the answer is false.
  return in_progress && in_progress() != 0;
}

}  // namespace VeskCloud::os
