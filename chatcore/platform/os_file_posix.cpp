// POSIX side of os_file.h.
#include "chatcore/platform/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace VeskCloud::os {

namespace {

int WriteAllTo(int fd, const std::string& content) {
  const char* p = content.data();
  std::size_t left = content.size();
  // write may take fewer bytes than asked, so the loop goes on from where the last call stopped.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // Interrupted before a byte was written; the same range is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

// The data is gathered in a local string and moved out at the end, so a failed read leaves
// *content untouched.
int ReadWholeFile(const std::string& path, std::string* content) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  *content = std::move(out);
  return 0;
}

int WriteWholeFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int rc = WriteAllTo(fd, content);
  // close can report a late write error; an earlier error takes precedence.
  if (::close(fd) < 0 && rc == 0) rc = errno;
  return rc;
}

int ReplaceFileAtomically(const std::string& path, const std::string& content) {
  static std::atomic<unsigned> counter{0};
  // Process id and counter keep concurrent writers apart, and staying beside the target keeps the
  // rename within one folder. Process 42 writing "a/b" first uses "a/b.tmp42_0".
  std::string tmp =
      path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int rc = WriteAllTo(fd, content);
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (rc == 0 && ::fsync(fd) < 0) rc = errno;
  if (::close(fd) < 0 && rc == 0) rc = errno;
  if (rc == 0 && ::rename(tmp.c_str(), path.c_str()) < 0) rc = errno;
  // On failure the temporary file is removed and the old file at path stays as it was.
  if (rc != 0) ::unlink(tmp.c_str());
  return rc;
}

int MakeDirs(const std::string& path) {
  if (path.empty()) return ENOENT;
  std::string partial;
  std::size_t pos = 0;
  // Each round extends the prefix by one component: "/a/b" gives "", "/a" and "/a/b".
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;  // leading "/"
    if (::mkdir(partial.c_str(), 0755) < 0 && errno != EEXIST) return errno;
  }
  // mkdir also reports EEXIST for a plain file, so the result is checked to be a folder.
  return IsDirectory(path) ? 0 : ENOTDIR;
}

int MakeDir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 ? 0 : errno; }

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) < 0 && errno != ENOENT) return errno;
  return 0;
}

std::string FileErrorText(int error) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(error, buf, sizeof(buf));
  return text ? std::string(text) : std::string();
}

std::FILE* OpenEmptiedForAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "a");
  // A failed fdopen does not take over the descriptor; after success, closing the stream closes
  // it.
  if (!file) ::close(fd);
  return file;
}

std::int64_t OpenFileSize(std::FILE* file) {
  struct stat st;
  if (::fstat(fileno(file), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace VeskCloud::os
