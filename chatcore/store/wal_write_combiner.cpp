#include "chatcore/store/wal_write_combiner.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace VeskIM {
namespace {

#ifdef _WIN32
constexpr const char* kSystemVfs = "win32";
#else
constexpr const char* kSystemVfs = "unix";
#endif
constexpr const char* kStoreVfs = "lumora_wal_combined";

// A frame header: 24 bytes, the database size after the commit (0 for the
// frames before the last of a transaction) big-endian at bytes 4..7.
constexpr int kFrameHeaderBytes = 24;
constexpr int kCommitSizeAt = 4;
// The system's VFS takes writes below 128 KiB only.
constexpr size_t kMaxWriteBytes = 64 * 1024;
// A transaction larger than this (pages spilled before the commit) is
// written in runs of about this size.
constexpr size_t kMaxBufferedBytes = 1 << 20;

struct LogBuffer {
  std::string bytes;
  sqlite3_int64 at = 0;      // file offset of bytes[0]
  bool commit_page = false;  // the next page write ends a commit
};

// A log file: this header, then the real file in the same allocation.
struct LogFile {
  sqlite3_file base;
  sqlite3_file* real;
  LogBuffer* buffer;
};

LogFile* Log(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }
sqlite3_file* Real(sqlite3_file* f) { return Log(f)->real; }

int Flush(sqlite3_file* f) {
  LogBuffer* b = Log(f)->buffer;
  if (b->bytes.empty()) return SQLITE_OK;
  int rc = SQLITE_OK;
  for (size_t done = 0; done < b->bytes.size() && rc == SQLITE_OK; done += kMaxWriteBytes) {
    const size_t n = std::min(kMaxWriteBytes, b->bytes.size() - done);
    rc = Real(f)->pMethods->xWrite(Real(f), b->bytes.data() + done, static_cast<int>(n),
                                   b->at + static_cast<sqlite3_int64>(done));
  }
  // Whatever the result, these bytes are SQLite's to write again: a failed
  // commit is rolled back and its frames written afresh.
  b->bytes.clear();
  b->commit_page = false;
  return rc;
}

bool IsCommitFrameHeader(const void* buf, int n) {
  if (n != kFrameHeaderBytes) return false;
  const auto* p = static_cast<const unsigned char*>(buf) + kCommitSizeAt;
  return (p[0] | p[1] | p[2] | p[3]) != 0;
}

int Close(sqlite3_file* f) {
  const int flushed = Flush(f);
  const int rc = Real(f)->pMethods->xClose(Real(f));
  delete Log(f)->buffer;
  Log(f)->buffer = nullptr;
  return flushed != SQLITE_OK ? flushed : rc;
}
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return Real(f)->pMethods->xRead(Real(f), buf, n, off);
}
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  LogBuffer* b = Log(f)->buffer;
  if (!b->bytes.empty() && off != b->at + static_cast<sqlite3_int64>(b->bytes.size())) {
    // Not an append to the run (a frame rewritten in place): the run goes
    // first so the file sees the writes in SQLite's order.
    const bool commit_page = b->commit_page;
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
    b->commit_page = commit_page;
  }
  if (b->bytes.empty()) b->at = off;
  b->bytes.append(static_cast<const char*>(buf), static_cast<size_t>(n));
  if (IsCommitFrameHeader(buf, n)) {
    b->commit_page = true;
    return SQLITE_OK;
  }
  if (b->commit_page || b->bytes.size() >= kMaxBufferedBytes) return Flush(f);
  return SQLITE_OK;
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) {
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}

// The log needs no shared memory or mapping of its own (those belong to the
// main database file, which is not wrapped).
const sqlite3_io_methods kLogMethods = {1,
                                        Close,
                                        Read,
                                        Write,
                                        Truncate,
                                        Sync,
                                        FileSize,
                                        Lock,
                                        Unlock,
                                        CheckReservedLock,
                                        FileControl,
                                        SectorSize,
                                        DeviceCharacteristics,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};

sqlite3_vfs* Base(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_vfs* base = Base(vfs);
  if ((flags & SQLITE_OPEN_WAL) == 0) {
    // Every other file is the base's own, opened in place: no wrapper.
    return base->xOpen(base, name, f, flags, out_flags);
  }
  LogFile* file = Log(f);
  file->base.pMethods = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->buffer = new (std::nothrow) LogBuffer();
  if (file->buffer == nullptr) return SQLITE_NOMEM;
  const int rc = base->xOpen(base, name, file->real, flags, out_flags);
  // A file whose open failed is not closed by SQLite: no methods then.
  if (file->real->pMethods == nullptr) {
    delete file->buffer;
    file->buffer = nullptr;
    return rc;
  }
  file->base.pMethods = &kLogMethods;
  return rc;
}
int Delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return Base(vfs)->xDelete(Base(vfs), name, sync_dir);
}
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return Base(vfs)->xAccess(Base(vfs), name, flags, out);
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return Base(vfs)->xFullPathname(Base(vfs), name, n, out);
}
int Randomness(sqlite3_vfs* vfs, int n, char* out) {
  return Base(vfs)->xRandomness(Base(vfs), n, out);
}
int Sleep(sqlite3_vfs* vfs, int us) { return Base(vfs)->xSleep(Base(vfs), us); }
int CurrentTime(sqlite3_vfs* vfs, double* out) { return Base(vfs)->xCurrentTime(Base(vfs), out); }
int GetLastError(sqlite3_vfs* vfs, int n, char* out) {
  return Base(vfs)->xGetLastError != nullptr ? Base(vfs)->xGetLastError(Base(vfs), n, out) : 0;
}

constexpr int kAlign = 8;
constexpr int kLogHeaderBytes = (static_cast<int>(sizeof(LogFile)) + kAlign - 1) / kAlign * kAlign;

}  // namespace

bool RegisterWalWriteCombiner(sqlite3_vfs* base, const char* name) {
  if (base == nullptr) return false;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  if (sqlite3_vfs_find(name) != nullptr) return true;
  auto* vfs = new sqlite3_vfs();  // registered for the process
  vfs->iVersion = 1;              // no syscall overrides: they would bypass the wrapper
  vfs->szOsFile = kLogHeaderBytes + base->szOsFile;
  vfs->mxPathname = base->mxPathname;
  vfs->zName = name;
  vfs->pAppData = base;
  vfs->xOpen = Open;
  vfs->xDelete = Delete;
  vfs->xAccess = Access;
  vfs->xFullPathname = FullPathname;
  vfs->xRandomness = Randomness;
  vfs->xSleep = Sleep;
  vfs->xCurrentTime = CurrentTime;
  vfs->xGetLastError = GetLastError;
  const bool ok = sqlite3_vfs_register(vfs, 0) == SQLITE_OK;
  if (!ok) delete vfs;
  return ok;
}

const char* StoreVfsName() {
  sqlite3_vfs* dflt = sqlite3_vfs_find(nullptr);
  if (dflt == nullptr || std::strcmp(dflt->zName, kSystemVfs) != 0) return nullptr;
  return RegisterWalWriteCombiner(dflt, kStoreVfs) ? kStoreVfs : nullptr;
}

}  // namespace VeskIM
