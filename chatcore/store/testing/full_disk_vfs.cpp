/*
 * Puts a counting layer between SQLite and the default file code. Open places a small header in
 * front of the real file object, and the file methods forward to that object; Write first has to
 * take a unit from the budget. SQLite calls plain functions, so the budget, the counters and the
 * registered VFS are file-level globals, and all connections opened through the wrapper spend the
 * same budget, whichever database, journal or log they write.
 */
#include "chatcore/store/testing/full_disk_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace VeskIM::testing {
namespace {

// Has to be negative, because 0 means a spent budget. FailWritesAfter raises negative arguments to
// 0, so only the constructor and Heal set this value.
constexpr std::int64_t kUnlimited = -1;

std::atomic<std::int64_t> g_budget{kUnlimited};  // writes left; kUnlimited: no limit
// Counts writes handed to the real file, including one that the real file then fails.
std::atomic<std::int64_t> g_writes{0};
std::atomic<std::int64_t> g_refused{0};
sqlite3_vfs* g_base = nullptr;
// Static storage, because SQLite keeps the pointer it is given at registration and does not copy
// the struct.
sqlite3_vfs g_vfs;
bool g_installed = false;

// The real file follows this header in the same allocation.
struct File {
  // Must stay the first member: SQLite holds a sqlite3_file pointer, and the casts to File rely on
  // both having the same address.
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

// After FailWritesAfter(2) the first write moves the budget from 2 to 1, the second from 1 to 0,
// and the third finds 0 and is refused, as are later ones until the budget is set again.
bool TakeWrite() {
  std::int64_t left = g_budget.load();
  while (left != kUnlimited) {
    if (left == 0) return false;
    // A failed exchange reloads left, so a unit taken by another thread or a Heal in between is
    // seen on the next round and no unit is spent twice.
    if (g_budget.compare_exchange_weak(left, left - 1)) break;
  }
  return true;
}

// Frees nothing itself: header and real file lie in memory that SQLite allocated.
int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return Real(f)->pMethods->xRead(Real(f), buf, n, off);
}
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  // Refused before the real file is touched, so no part of the block is written.
  if (!TakeWrite()) {
    ++g_refused;
    return SQLITE_FULL;
  }
  ++g_writes;
  return Real(f)->pMethods->xWrite(Real(f), buf, n, off);
}
// Truncating, syncing and deleting cost no budget and still work when it is spent.
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
// The shared memory and mapping methods are reached only through the version 3 table, which is
// chosen only when the real file has them too; hence no null checks.
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int remove) { return Real(f)->pMethods->xShmUnmap(Real(f), remove); }
int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), off, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return Real(f)->pMethods->xUnfetch(Real(f), off, p);
}

// Version 1 methods for a real file of version 1, all three otherwise; a
// real file without shared memory or mapping keeps WAL and mmap off as
// before.
const sqlite3_io_methods* MethodsFor(const sqlite3_io_methods* real) {
  static const sqlite3_io_methods v1 = {1,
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
  static const sqlite3_io_methods v3 = {3,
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
                                        ShmMap,
                                        ShmLock,
                                        ShmBarrier,
                                        ShmUnmap,
                                        Fetch,
                                        Unfetch};
  // A version 2 file also gets the short table, since v3 would promise mapping methods that it
  // lacks.
  return real->iVersion >= 3 ? &v3 : &v1;
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = reinterpret_cast<File*>(f);
  file->base.pMethods = nullptr;
  // Skips the header: with 8-byte pointers the real file starts 16 bytes in. The constructor sizes
  // szOsFile to match.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  int rc = g_base->xOpen(g_base, name, file->real, flags, out_flags);
  // A file whose open failed is not closed by SQLite: no methods then.
  if (file->real->pMethods != nullptr) file->base.pMethods = MethodsFor(file->real->pMethods);
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_base->xDelete(g_base, name, sync_dir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_base->xAccess(g_base, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}

}  // namespace

FullDiskVfs::FullDiskVfs() {
  g_budget = kUnlimited;
  g_writes = 0;
  g_refused = 0;
  // Null asks for the current default. This must come before the wrapper is registered, or it
  // would find itself and forward to itself without end.
  g_base = sqlite3_vfs_find(nullptr);
  if (g_base == nullptr) return;
  g_vfs = *g_base;
  g_vfs.iVersion = 1;  // no syscall overrides: they would bypass the wrapper
  // SQLite allocates this many bytes per file before calling xOpen. Without the header's share the
  // real file would run past the end of the allocation.
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
  g_vfs.pNext = nullptr;
  g_vfs.zName = "lumora_full_disk";
  g_vfs.pAppData = nullptr;
  g_vfs.xOpen = Open;
  g_vfs.xDelete = Delete;
  g_vfs.xAccess = Access;
  g_vfs.xFullPathname = FullPathname;
  g_vfs.xDlOpen = nullptr;
  g_vfs.xDlError = nullptr;
  g_vfs.xDlSym = nullptr;
  g_vfs.xDlClose = nullptr;
  // Randomness, sleep and time stay the base's (same signatures, they take
  // the vfs only to find their own data, which the copy carries).
  g_installed = sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
}

FullDiskVfs::~FullDiskVfs() {
  if (!g_installed) return;
  sqlite3_vfs_unregister(&g_vfs);
  // Unregistering the default leaves the choice of the next one to SQLite, so the earlier default
  // is named explicitly.
  sqlite3_vfs_register(g_base, 1);
  g_installed = false;
}

bool FullDiskVfs::installed() const { return g_installed; }
// Counts from this call on and replaces what was left of an earlier budget. A negative argument
// refuses the very next write.
void FullDiskVfs::FailWritesAfter(std::int64_t writes) { g_budget = writes < 0 ? 0 : writes; }
// Leaves the counters alone, so refused() can still be checked after healing.
void FullDiskVfs::Heal() { g_budget = kUnlimited; }
std::int64_t FullDiskVfs::writes() const { return g_writes; }
std::int64_t FullDiskVfs::refused() const { return g_refused; }

}  // namespace VeskIM::testing
