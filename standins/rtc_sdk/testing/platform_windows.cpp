#include <process.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform.h"

namespace standin::testing {

namespace {

// The loaded image of `path` (found by its file name) and one of its data
// directories; nullptr when either is missing.
const BYTE* Image(const std::string& path, int directory, const IMAGE_DATA_DIRECTORY** out,
                  std::string* error) {
  const std::wstring file = std::filesystem::path(path).filename().wstring();
  const auto* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(file.c_str()));
  if (base == nullptr) {
    if (error) *error = "library not loaded: " + path;
    return nullptr;
  }
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || nt->Signature != IMAGE_NT_SIGNATURE) {
    if (error) *error = "not a PE image: " + path;
    return nullptr;
  }
  *out = &nt->OptionalHeader.DataDirectory[directory];
  return base;
}

}  // namespace

// The export table: names, each with an index into the address table,
// which counts from the table's ordinal base.
bool ExportedNames(const std::string& path, std::set<std::string>* names, std::string* error) {
  const IMAGE_DATA_DIRECTORY* dir = nullptr;
  const BYTE* base = Image(path, IMAGE_DIRECTORY_ENTRY_EXPORT, &dir, error);
  if (base == nullptr) return false;
  if (dir->VirtualAddress == 0) return true;  // exports nothing
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir->VirtualAddress);
  const auto* name_rvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i)
    names->insert(reinterpret_cast<const char*>(base + name_rvas[i]));
  return true;
}

bool ExportOrdinal(const std::string& path, const std::string& name, int* ordinal) {
  const IMAGE_DATA_DIRECTORY* dir = nullptr;
  const BYTE* base = Image(path, IMAGE_DIRECTORY_ENTRY_EXPORT, &dir, nullptr);
  if (base == nullptr || dir->VirtualAddress == 0) return false;
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir->VirtualAddress);
  const auto* name_rvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  const auto* indexes = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    if (name == reinterpret_cast<const char*>(base + name_rvas[i])) {
      *ordinal = static_cast<int>(exports->Base + indexes[i]);
      return true;
    }
  }
  return false;
}

// The import descriptors, one per library; each names its thunks, where a
// set top bit means "by ordinal" with the ordinal in the low bits.
bool OrdinalImports(const std::string& path, const std::string& from, std::set<int>* ordinals) {
  const IMAGE_DATA_DIRECTORY* dir = nullptr;
  const BYTE* base = Image(path, IMAGE_DIRECTORY_ENTRY_IMPORT, &dir, nullptr);
  if (base == nullptr || dir->VirtualAddress == 0) return false;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir->VirtualAddress);
       d->Name != 0; ++d) {
    if (_stricmp(reinterpret_cast<const char*>(base + d->Name), from.c_str()) != 0) continue;
    const DWORD thunks = d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk;
    for (auto* t = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + thunks); t->u1.Ordinal != 0;
         ++t) {
      if (IMAGE_SNAP_BY_ORDINAL64(t->u1.Ordinal))
        ordinals->insert(static_cast<int>(IMAGE_ORDINAL64(t->u1.Ordinal)));
    }
    return true;
  }
  return false;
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
