#include <windows.h>

#include <algorithm>

#include "base/win_text.h"
#include "host_services/file_access.h"

namespace deskhost::host_services {

struct InputFile::Handle {
  HANDLE file = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  }
};

InputFile::InputFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;
InputFile::~InputFile() = default;

Result<InputFile> InputFile::Open(const std::string& path) {
  auto handle = std::make_unique<Handle>();
  // Others may keep reading, writing or replacing the file meanwhile, as
  // they may on the other systems.
  handle->file =
      ::CreateFileW(win::WideFromUtf8(path).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle->file == INVALID_HANDLE_VALUE) return Error(win::LastErrorText());
  return InputFile(std::move(handle));
}

Result<InputFile> InputFile::OpenData(const std::string& path) {
  DESKHOST_ASSIGN_OR_RETURN(InputFile file, Open(path));
  // Pipes and character devices are not disk files.
  if (::GetFileType(file.handle_->file) != FILE_TYPE_DISK) return Error("not a regular file");
  return file;
}

Result<size_t> InputFile::Read(void* buffer, size_t size) {
  // One call reads at most what a DWORD counts.
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, MAXDWORD));
  DWORD got = 0;
  if (!::ReadFile(handle_->file, buffer, want, &got, nullptr)) return Error(win::LastErrorText());
  return static_cast<size_t>(got);
}

Result<std::string> ReadSmallRegularFile(const std::string& path, size_t max_size) {
  DESKHOST_ASSIGN_OR_RETURN(InputFile file, InputFile::Open(path));
  HANDLE h = file.handle_->file;
  // Pipes and character devices are not disk files.
  if (::GetFileType(h) != FILE_TYPE_DISK) return Error("not a regular file");
  const std::string too_large = "larger than " + std::to_string(max_size) + " bytes";
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) return Error(win::LastErrorText());
  if (static_cast<unsigned long long>(size.QuadPart) > max_size) return Error(too_large);
  // One byte more than allowed tells a file that grew since from one that
  // did not.
  std::string content(max_size + 1, '\0');
  size_t got = 0;
  while (got < content.size()) {
    DESKHOST_ASSIGN_OR_RETURN(size_t n, file.Read(content.data() + got, content.size() - got));
    if (n == 0) break;
    got += n;
  }
  if (got > max_size) return Error(too_large);
  content.resize(got);
  return content;
}

void ExitProcessNow(int status) {
  // Unlike ExitProcess, no library is told to detach: nothing of the
  // process runs after this call, as with _exit elsewhere.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));  // not reached
}

}  // namespace deskhost::host_services
