#include <process.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform.h"

namespace standin::testing {

// The export table of the loaded image: the directory entry of the optional
// header, then the table of name addresses, all relative to the image base.
bool ExportedNames(const std::string& path, std::set<std::string>* names, std::string* error) {
  const std::wstring file = std::filesystem::path(path).filename().wstring();
  const auto* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(file.c_str()));
  if (base == nullptr) {
    *error = "library not loaded: " + path;
    return false;
  }
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || nt->Signature != IMAGE_NT_SIGNATURE) {
    *error = "not a PE image: " + path;
    return false;
  }
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.VirtualAddress == 0) return true;  // exports nothing
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  const auto* name_rvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i)
    names->insert(reinterpret_cast<const char*>(base + name_rvas[i]));
  return true;
}

void SetEnv(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

// An empty value removes the variable.
void UnsetEnv(const char* name) { _putenv_s(name, ""); }

long ProcessId() { return static_cast<long>(_getpid()); }

int RunCommand(const std::string& command, std::string* output) {
  FILE* p = _popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) output->append(buffer, n);
  return _pclose(p);
}

// Wine, where the Windows build's tests run, has no AF_UNIX.
bool UnixSocketsAvailable() { return false; }

bool LeaveStaleUnixSocket(const std::string&) { return false; }

}  // namespace standin::testing
