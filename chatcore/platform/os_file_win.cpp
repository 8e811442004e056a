// Windows side of os_file.h, on the C library's file calls (errno errors, as
// on POSIX) and the system's own where the C library falls short: folder
// tests that accept a trailing separator, and a rename that replaces.
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "chatcore/platform/os_file.h"

namespace VeskCloud::os {

namespace {

// Both bits are given so that a new file is not created read-only.
constexpr int kNewFileMode = _S_IREAD | _S_IWRITE;
// Serves as the read buffer size and as the largest single write.
constexpr int kChunk = 16384;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The errno value closest to a system error of the file calls.
int ErrnoFromSystemError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

int WriteAllTo(int fd, const std::string& content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // _write counts in int, so the 64-bit size is never passed whole: 40000 bytes go out as 16384,
    // 16384 and 7232.
    const unsigned int step = left > kChunk ? kChunk : static_cast<unsigned int>(left);
    const int n = ::_write(fd, p, step);
    if (n < 0) return errno;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int OpenForWrite(const std::string& path) {
  // Binary mode stops the C library from turning "\n" into "\r\n".
  return ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                 kNewFileMode);
}

}  // namespace

int ReadWholeFile(const std::string& path, std::string* content) {
  const int fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return errno;
  std::string out;
  char buf[kChunk];
  for (;;) {
    const int n = ::_read(fd, buf, sizeof(buf));
    if (n < 0) {
      // Saved before _close can change errno.
      const int e = errno;
      ::_close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::_close(fd);
  *content = std::move(out);
  return 0;
}

int WriteWholeFile(const std::string& path, const std::string& content) {
  const int fd = OpenForWrite(path);
  if (fd < 0) return errno;
  int rc = WriteAllTo(fd, content);
  if (::_close(fd) < 0 && rc == 0) rc = errno;
  return rc;
}

int ReplaceFileAtomically(const std::string& path, const std::string& content) {
  static std::atomic<unsigned> counter{0};
  // The name is unique per process and call, so two threads replacing the same path never share a
  // temporary file.
  const std::string tmp =
      path + ".tmp" + std::to_string(::_getpid()) + "_" + std::to_string(counter.fetch_add(1));
  const int fd = OpenForWrite(tmp);
  if (fd < 0) return errno;
  int rc = WriteAllTo(fd, content);
  // _commit forces the data to disk before the new name can point at it.
  if (rc == 0 && ::_commit(fd) < 0) rc = errno;
  if (::_close(fd) < 0 && rc == 0) rc = errno;
  // The C library's rename fails on Windows when the target exists; this call replaces it and
  // returns only once the move is on disk.
  if (rc == 0 && !::MoveFileExA(tmp.c_str(), path.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    rc = ErrnoFromSystemError(::GetLastError());
  }
  // After success the temporary name is gone, so only a failed attempt needs cleaning up.
  if (rc != 0) ::_unlink(tmp.c_str());
  return rc;
}

int MakeDirs(const std::string& path) {
  if (path.empty()) return ENOENT;
  // Each separator, and the end of the text, closes one prefix: "C:\a\b" gives "C:", "C:\a" and
  // "C:\a\b", of which the first is skipped.
  for (std::size_t pos = 0; pos <= path.size(); ++pos) {
    if (pos != path.size() && !IsSeparator(path[pos])) continue;
    const std::string partial = path.substr(0, pos);
    // A leading separator, a drive name ("C:") and doubled separators name
    // nothing to create.
    if (partial.empty() || IsSeparator(partial.back())) continue;
    if (partial.size() == 2 && partial[1] == ':') continue;
    if (IsDirectory(partial)) continue;
    // EEXIST covers a folder that someone else created after the test above.
    if (::_mkdir(partial.c_str()) < 0 && errno != EEXIST) return errno;
  }
  // A plain file at the last component also passes as EEXIST, and this check turns it into
  // ENOTDIR.
  return IsDirectory(path) ? 0 : ENOTDIR;
}

int MakeDir(const std::string& path) { return ::_mkdir(path.c_str()) == 0 ? 0 : errno; }

bool PathExists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so a missing path must
  // be ruled out first.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int RemoveFile(const std::string& path) {
  if (::_unlink(path.c_str()) < 0 && errno != ENOENT) return errno;
  return 0;
}

std::string FileErrorText(int error) {
  char buf[256] = {0};
  if (::strerror_s(buf, sizeof(buf), error) != 0) return {};
  return buf;
}

std::FILE* OpenEmptiedForAppend(const std::string& path) {
  const int fd =
      ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_APPEND | _O_BINARY | _O_NOINHERIT,
              kNewFileMode);
  if (fd < 0) return nullptr;
  std::FILE* file = ::_fdopen(fd, "ab");
  // The descriptor still belongs to this function when _fdopen fails.
  if (!file) ::_close(fd);
  return file;
}

std::int64_t OpenFileSize(std::FILE* file) {
  // The 64-bit structure keeps sizes of 2 GB and more correct.
  struct _stat64 st;
  if (::_fstat64(::_fileno(file), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace VeskCloud::os
