/*
 * Implements the lock, read and replace operations on Win32 file handles, each owned by a small
 * guard that closes it on return. A writer fills and flushes a temporary file beside the target,
 * closes it, then moves it over the target. The lock is separate: neither reading nor replacing
 * takes it, so callers that need a read and a write to belong together hold it around both.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>

#include "base/win_text.h"
#include "plugins/published/store_file.h"

namespace lumora::plugins::published {

using deskhost::Error;
using deskhost::Ok;
using deskhost::Result;
using deskhost::Status;
namespace win = deskhost::win;

namespace {

// Reads the thread's last error, so call it straight after the failing call, before another system
// call can overwrite it.
Error SystemError(const std::string& what, const std::string& path) {
  return Error(what + " " + path + ": " + win::LastErrorText());
}

// Closes a handle on every way out.
struct OwnedHandle {
  // CreateFileW reports failure with this value, not with null.
  HANDLE h = INVALID_HANDLE_VALUE;
  ~OwnedHandle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

}  // namespace

struct FileLock::Handle {
  OwnedHandle file;
};

FileLock::FileLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// A moved-from lock has no handle left, so the lock is released once, by its new owner.
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;  // closing the handle drops the lock

Result<FileLock> FileLock::Acquire(const std::string& path) {
  auto handle = std::make_unique<Handle>();
  // Full sharing lets every contender open the file, so they wait at the lock below and do not
  // fail here.
  handle->file.h = ::CreateFileW(win::WideFromUtf8(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle->file.h == INVALID_HANDLE_VALUE) return SystemError("open lock", path);
  // A lock on the handle: two handles exclude each other within one
  // process as across processes.
  OVERLAPPED at{};
  // Without the fail-immediately flag this waits. It locks one byte at offset 0, which Windows
  // allows even in an empty file; all holders must use the same range to exclude each other.
  if (!::LockFileEx(handle->file.h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    return SystemError("lock", path);
  }
  return FileLock(std::move(handle));
}

Result<std::optional<std::string>> ReadFileIfPresent(const std::string& path) {
  OwnedHandle file;
  file.h = ::CreateFileW(win::WideFromUtf8(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file.h == INVALID_HANDLE_VALUE) {
    // Saved at once because both the test and the message need it.
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
    return Error("open " + path + ": " + win::SystemErrorText(error));
  }
  std::string content;
  char piece[16 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.h, piece, sizeof piece, &got, nullptr)) return SystemError("read", path);
    // A successful read of 0 bytes is the end of the file, so an empty file gives an empty string
    // and not nullopt.
    if (got == 0) return std::optional<std::string>(std::move(content));
    content.append(piece, got);
  }
}

Status ReplaceFileDurably(const std::string& path, const std::string& content) {
  // Unique per process and per call, so two writers never share a
  // temporary file even when one of them skipped the lock.
  static std::atomic<unsigned> sequence{0};
  // Sits in the target's folder and so on its volume, where the move is a rename; for process 4120
  // the first name ends in ".tmp.4120.0".
  const std::string temp =
      path + ".tmp." + std::to_string(::GetCurrentProcessId()) + "." + std::to_string(sequence++);
  const std::wstring wide_temp = win::WideFromUtf8(temp);
  Status written = [&]() -> Status {
    OwnedHandle out;
    out.h = ::CreateFileW(wide_temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out.h == INVALID_HANDLE_VALUE) return SystemError("create", temp);
    size_t done = 0;
    while (done < content.size()) {
      // WriteFile takes a 32-bit count, so 5368709120 bytes go as 4294967295 and then 1073741825
      // if each write is complete.
      const DWORD want = static_cast<DWORD>(std::min<size_t>(content.size() - done, MAXDWORD));
      DWORD put = 0;
      if (!::WriteFile(out.h, content.data() + done, want, &put, nullptr))
        return SystemError("write", temp);
      done += put;
    }
    // Must come before the move, or the target's name could point to content that is not yet on
    // disk.
    if (!::FlushFileBuffers(out.h)) return SystemError("sync", temp);
    HANDLE h = out.h;
    // Cleared first so the guard does not close the handle again. The close must precede the move,
    // since the file was opened without sharing.
    out.h = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h)) return SystemError("close", temp);
    // Write-through: the rename reaches the disk before the call returns,
    // which stands in for syncing the folder there.
    if (!::MoveFileExW(wide_temp.c_str(), win::WideFromUtf8(path).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return SystemError("replace", path);
    }
    return Ok();
  }();
  // By now the guard inside the lambda has closed the file, which could not be deleted while open
  // unshared.
  if (!written.ok()) ::DeleteFileW(wide_temp.c_str());
  return written;
}

}  // namespace lumora::plugins::published
